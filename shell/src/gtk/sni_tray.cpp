/*
 * Puts tray icons on the D-Bus session bus as StatusNotifierItem objects and serves their menus
 * through libdbusmenu. SniTray makes items, menus and then icons; starting an icon claims a bus
 * name, exports the object and menu, and announces the icon whenever a watcher appears. Panel
 * calls arrive through the GLib main context and end in the callbacks given in the options.
 * Setters called on another thread are queued through Owner to the context of the thread that made
 * the tray, so that context has to keep running. One Appearance per tray follows the desktop's
 * dark preference and makes icons swap their pixmaps.
 */
#include "gtk/sni_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace shell::gtk {
namespace {

// Gives up exactly one reference. A borrowed pointer needs g_object_ref before it is stored in a
// GObjectPtr, or its real owner loses a reference.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Gives up one full reference. Freshly built GVariants are floating and must be sunk before they
// are stored here; replies of finished calls and g_variant_get_child_value already hand over a
// full reference.
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// unique_ptr skips its deleter on null, so the error slot of a call that succeeded can be wrapped
// without a check.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GDBusNodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this text before they reach the handlers.
// A property added here also needs a branch in SniIcon::get_property that returns a value of
// exactly the declared type.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  // Parsed once, kept for the life of the process.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The result is borrowed from `node` and lives only as long as it does, so callers must not
  // unref it.
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// The thread that owns the tray and its main context. Work asked for on another thread is
// queued to that context and runs there; it never runs on the caller's thread.
class Owner {
 public:
  // Binds to the constructing thread, so it has to be made on the thread whose loop will run the
  // queued work. If that thread has pushed no context of its own, GLib hands back the global
  // default one.
  Owner()
      : context_(g_main_context_ref_thread_default(), &g_main_context_unref),
        thread_(std::this_thread::get_id()) {}

  bool here() const { return std::this_thread::get_id() == thread_; }

  void post(std::function<void()> work) const {
    using Work = std::function<void()>;
    // GLib's C callback carries a single pointer, so the function object moves to the heap;
    // `release()` below passes its ownership to the source.
    auto owned = std::make_unique<Work>(std::move(work));
    GSource* source = g_idle_source_new();
    // The source owns the work from here and drops it after the run (or unrun, at shutdown).
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<Work*>(data))();
          // Makes the source one-shot: removing it also triggers the destroy notify, which frees
          // the work.
          return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Work>{static_cast<Work*>(data)}; });
    // Attaching may be done from any thread and wakes the context if its loop is asleep. The
    // context then holds its own reference, so the local one is dropped next.
    g_source_attach(source, context_.get());
    g_source_unref(source);
  }

 private:
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context_;
  std::thread::id thread_;
};

// Runs `change` on the owner's thread: at once when already there (its result is returned),
// else later (true: handed over; the result is then dropped). `weak` keeps a queued change from
// outliving its target.
template <class T, class F>
bool on_owner(const Owner& owner, const std::weak_ptr<T>& weak, F change) {
  // The direct path keeps changes made on the tray's thread synchronous: the caller sees the
  // effect and the true result as soon as the call returns.
  if (owner.here()) {
    // Held as a shared pointer for the whole call, so the target cannot be destroyed halfway
    // through its own change. An expired target gives false.
    auto target = weak.lock();
    return target && change(*target);
  }
  // `change` ends up inside a std::function, which needs a copyable callable; a lambda capturing a
  // move-only value would not compile here.
  owner.post([weak, change = std::move(change)]() mutable {
    if (auto target = weak.lock()) (void)change(*target);
  });
  return true;
}

// dbusmenu reads one underscore as the access-key marker; our texts are literal.
std::string menu_label(std::string_view text) {
  // Doubles each underscore: "save_as" becomes "save__as", which is shown as "save_as" again. Text
  // without underscores passes through unchanged.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// One clickable entry, wrapping a dbusmenu node. It is held by shared_ptr so that queued text
// changes can refer to it weakly, and it may outlive the menu that shows it.
class SniMenuItem final : public MenuItem, public std::enable_shared_from_this<SniMenuItem> {
 public:
  SniMenuItem(std::shared_ptr<const Owner> owner, std::string id, std::string_view text,
              bool enabled)
      : owner_(std::move(owner)), id_(std::move(id)), item_(dbusmenu_menuitem_new()) {
    dbusmenu_menuitem_property_set(item_.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(text).c_str());
    dbusmenu_menuitem_property_set_bool(item_.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  }

  const std::string& id() const override { return id_; }

  bool set_text(std::string_view text) override {
    // The text is copied into the lambda because the caller's view may be gone by the time a
    // queued change runs.
    return on_owner(*owner_, weak_from_this(), [text = std::string(text)](SniMenuItem& self) {
      dbusmenu_menuitem_property_set(self.item_.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                     menu_label(text).c_str());
      return true;
    });
  }

  DbusmenuMenuitem* item() const { return item_.get(); }
  const Owner* owner() const { return owner_.get(); }

 private:
  // Shared rather than borrowed: an item kept by the program after the tray is gone still needs
  // the thread id and context for set_text.
  std::shared_ptr<const Owner> owner_;
  std::string id_;
  GObjectPtr<DbusmenuMenuitem> item_;
};

// A flat menu under one invisible root node. It can be filled before any icon exists; SniIcon
// later sets `listener` and hands the root to its menu server.
class SniMenu final : public Menu {
 public:
  SniMenu() : root_(dbusmenu_menuitem_new()) {}

  ~SniMenu() override {
    for (auto& entry : entries_) {
      // The handler was connected with a raw `this`, and the node can live on through its
      // SniMenuItem, so it must be disconnected before the menu goes. Removing the node from the
      // root then lets the item join another menu.
      g_signal_handlers_disconnect_by_data(entry.node.get(), this);
      dbusmenu_menuitem_child_delete(root_.get(), entry.node.get());
    }
  }

  Result<void> append(const MenuEntry& entry) {
    // Nothing is stored until the checks pass, so a refused entry leaves the menu as it was.
    Entry added;
    if (const auto* item = std::get_if<MenuItemPtr>(&entry)) {
      // The entry type also admits items from other MenuItem implementations, which have no
      // dbusmenu node to attach; the cast filters these out and catches a null pointer too.
      auto* ours = dynamic_cast<SniMenuItem*>(item->get());
      if (ours == nullptr) return base::fail("menu item does not belong to this tray");
      // A node can have just one parent. This refuses an item shown by another menu as well as the
      // same item listed twice in this one.
      if (dbusmenu_menuitem_get_parent(ours->item()) != nullptr) {
        return base::fail("menu item `" + ours->id() + "` is already in a menu");
      }
      added.item = std::static_pointer_cast<SniMenuItem>(*item);
      // The entry takes a reference of its own, separate from the one inside SniMenuItem, because
      // GObjectPtr will release one when the entry goes.
      added.node.reset(DBUSMENU_MENUITEM(g_object_ref(ours->item())));
      g_signal_connect(added.node.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&SniMenu::activated), this);
    } else {
      // A separator gets a fresh node that only this entry wraps, with no signal handler since it
      // cannot be chosen.
      added.node.reset(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set(added.node.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    }
    dbusmenu_menuitem_child_append(root_.get(), added.node.get());
    entries_.push_back(std::move(added));
    return {};
  }

  DbusmenuMenuitem* root() const { return root_.get(); }
  // Set by the SniIcon constructor and cleared by its destructor; build_icon refuses a menu while
  // it is true, since there is just one `listener` to route clicks to.
  bool in_use = false;  // shown by an icon
  // Receives the id of the activated item. Empty until an icon adopts the menu and again after
  // that icon is gone; clicks are ignored meanwhile.
  std::function<void(std::string_view)> listener;

 private:
  struct Entry {
    std::shared_ptr<SniMenuItem> item;  // null for a separator
    GObjectPtr<DbusmenuMenuitem> node;
  };

  static void activated(DbusmenuMenuitem* node, guint /*timestamp*/, gpointer data) {
    auto* self = static_cast<SniMenu*>(data);
    // The menu server passes on a "clicked" event whether or not the item is enabled.
    if (!dbusmenu_menuitem_property_get_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
    // The signal names just the node, so the entry is found by comparing pointers. Nodes are
    // unique within a menu, so the first match is the right one.
    for (const auto& entry : self->entries_) {
      if (entry.node.get() == node && entry.item && self->listener) {
        // Calling a copy matters because destroying the icon clears `listener`, which would
        // otherwise destroy the function while it runs. Nothing in `self` is touched after the
        // call for the same reason.
        auto listener = self->listener;  // the listener may end the application
        listener(entry.item->id());
        return;
      }
    }
  }

  GObjectPtr<DbusmenuMenuitem> root_;
  std::vector<Entry> entries_;
};

// ARGB32 in network byte order, one size: what panels expect in IconPixmap.
VariantPtr pixmap_variant(const Image& image) {
  // The builder starts with the element type fixed, so an invalid image still produces a correctly
  // typed empty array rather than an error.
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (image.valid()) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Moves alpha from last to first in each pixel: the RGBA bytes 10 20 30 255 become 255 10 20
    // 30. Four bytes are read per step, so the buffer length has to be a multiple of four.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    // "@ay" takes the ready-made byte array as one value, and g_variant_new_fixed_array copies the
    // bytes, so `argb` may go out of scope afterwards.
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  // The builder returns a floating value; sinking it turns that into the full reference VariantPtr
  // expects to release.
  return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&pixmaps)));
}

// The desktop's light or dark preference, read from the settings portal
// (org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 no preference)
// and followed while the program runs. Without a portal nothing is known: `dark()` stays false.
// Lives on the tray's thread.
class Appearance {
 public:
  explicit Appearance(std::function<void()> changed) : changed_(std::move(changed)) {}

  // Every callback holds a raw `this`, so all three sources are shut off here: the name watch, the
  // signal subscription and a Read still in flight. The ids are 0 if follow() never ran, and the
  // cancel is then harmless.
  ~Appearance() {
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (signal_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), signal_id_);
    g_cancellable_cancel(cancel_.get());
  }

  // Starts following the portal on `bus` (once; later calls do nothing).
  void follow(GDBusConnection* bus) {
    if (bus_) return;
    // `bus` is borrowed from the icon, so a reference is taken; the connection must still be there
    // for the unsubscribe in the destructor. It also marks following as started.
    bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    // Subscribed before the first Read is sent, so a change that happens between the two still
    // arrives as a signal. The last name in the match filters on the first signal argument, the
    // settings namespace.
    signal_id_ = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, &Appearance::setting_changed, this, nullptr);
    // Read now if the portal runs, and again whenever it (re)starts; the portal is not started
    // for us: a desktop that has one runs it.
    watch_id_ =
        g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Appearance::portal_appeared, nullptr, this, nullptr);
  }

  bool dark() const { return dark_; }

 private:
  static constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
  static constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
  static constexpr char kAppearance[] = "org.freedesktop.appearance";
  static constexpr char kColorScheme[] = "color-scheme";

  // The portal's Read wraps the value in one variant more than ReadOne and the signal do.
  static std::optional<guint32> scheme_value(GVariant* value) {
    VariantPtr inner(g_variant_ref(value));
    // Unwraps however many layers there are: a variant in a variant holding uint32 1 takes two
    // turns and gives 1. The inner value is fetched before reset() releases the outer one.
    while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
      inner.reset(g_variant_get_variant(inner.get()));
    }
    // A value of another type counts as unknown rather than as light, and update() then keeps the
    // last known state.
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner.get());
  }

  void update(std::optional<guint32> scheme) {
    if (!scheme) return;
    // Only 1 means dark, so a move from 0 to 2 changes nothing and the callback stays silent,
    // while 2 to 1 triggers it.
    const bool dark = *scheme == 1;
    if (dark == dark_) return;
    dark_ = dark;
    changed_();
  }

  static void portal_appeared(GDBusConnection* bus, const gchar* /*name*/, const gchar* /*owner*/,
                              gpointer data) {
    auto* self = static_cast<Appearance*>(data);
    // Read rather than ReadOne: every version of the portal has it.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self->cancel_.get(),
                           &Appearance::read_done, self);
  }

  // This also runs after a cancel, when `data` may point to a destroyed Appearance. It must
  // therefore not be used before the reply has been found to be present.
  static void read_done(GObject* source, GAsyncResult* result, gpointer data) {
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    // Cancelled (the follower is gone) or no such setting: nothing to learn.
    if (!reply) return;
    VariantPtr value(g_variant_get_child_value(reply.get(), 0));
    static_cast<Appearance*>(data)->update(scheme_value(value.get()));
  }

  static void setting_changed(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                              const gchar* /*path*/, const gchar* /*interface*/,
                              const gchar* /*signal*/, GVariant* args, gpointer data) {
    if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* raw = nullptr;
    // "&s" lends strings that belong to `args`, so they are not freed; "v" gives a new reference,
    // which `value` releases on every return below.
    g_variant_get(args, "(&s&sv)", &space, &key, &raw);
    VariantPtr value(raw);
    if (std::string_view(space) != kAppearance || std::string_view(key) != kColorScheme) return;
    static_cast<Appearance*>(data)->update(scheme_value(value.get()));
  }

  std::function<void()> changed_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
  guint signal_id_ = 0;
  guint watch_id_ = 0;
  bool dark_ = false;
};

// Slot numbers of the icons alive in this process. The lowest free one is taken, so the first
// icon always sits at the well-known path every panel looks at.
class Slots {
 public:
  // With 1 and 3 in use this returns 2; once 1 is given back, the next call returns 1 again.
  int take() {
    std::lock_guard lock(mutex_);
    int slot = 1;
    while (used_.contains(slot)) ++slot;
    used_.insert(slot);
    return slot;
  }
  void give_back(int slot) {
    std::lock_guard lock(mutex_);
    used_.erase(slot);
  }

 private:
  std::mutex mutex_;
  std::set<int> used_;  // guarded by mutex_
};

// One set for the whole process, because the slot goes into bus names and object paths on the
// shared connection, where two trays would otherwise collide.
Slots& slots() {
  static Slots instance;
  return instance;
}

// One icon on the bus. Construction only gathers state; start() does the D-Bus work and can fail,
// and the destructor undoes however much of it was done.
class SniIcon final : public TrayIcon, public std::enable_shared_from_this<SniIcon> {
 public:
  // `pixmap_` is computed by shown_image(), which reads `look_` and `dark_`, so both must stay
  // declared before it. The static cast of the menu relies on build_icon having checked its type.
  SniIcon(std::shared_ptr<const Owner> owner, TrayIconOptions options, std::string app_id,
          std::string title, bool dark)
      : owner_(std::move(owner)),
        id_(std::move(options.id)),
        app_id_(std::move(app_id)),
        title_(std::move(title)),
        tooltip_(std::move(options.tooltip)),
        look_{std::move(options.icon), std::move(options.icon_on_dark),
              std::move(options.icon_name)},
        theme_path_(std::move(options.icon_theme_path)),
        dark_(dark),
        pixmap_(pixmap_variant(shown_image())),
        menu_(std::static_pointer_cast<SniMenu>(options.menu)),
        menu_on_left_click_(options.menu_on_left_click),
        on_icon_(std::move(options.on_icon)) {
    if (menu_) {
      // Claimed here rather than in start(), so that the destructor frees the menu again when
      // start() fails.
      menu_->in_use = true;
      menu_->listener = std::move(options.on_menu);
    }
  }

  ~SniIcon() override {
    // Each step checks its own id or flag, which makes this correct after a start() that stopped
    // early. The watch goes first so that no new registration is sent for an object being taken
    // down.
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (registration_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_id_);
    if (name_owned_) {
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    server_.reset();
    // The process often ends right after this: send the replies still queued (say, to the
    // click on a quit item) and the name release before it does.
    if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    if (menu_) {
      menu_->listener = nullptr;
      menu_->in_use = false;
    }
    // Last, after the object is unregistered and the name release is sent: a new icon taking this
    // slot would use the same path and bus name.
    if (slot_ != 0) slots().give_back(slot_);
  }

  // Exports the item and its menu and starts following the watcher.
  Result<void> start() {
    // GLib writes to `raw` only on failure, and each failure returns, so it is still null when it
    // is passed to the next call.
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus_) return fail_with("session bus", error.get());
    // The shared connection would end the whole program if the bus went away; a lost tray is
    // not worth that.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);

    // Stored in the member before anything else can fail, so the destructor returns the slot on
    // each later error path.
    slot_ = slots().take();
    const int n = slot_;
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    // The first icon sits where every panel looks for it; further ones register by path.
    item_path_ = n == 1 ? "/StatusNotifierItem" : "/StatusNotifierItem/" + std::to_string(n);
    // For process 4242 and slot 2 the three names are "org.kde.StatusNotifierItem-4242-2",
    // "/StatusNotifierItem/2" and "/MenuBar/2".
    menu_path_ = n == 1 ? "/MenuBar" : "/MenuBar/" + std::to_string(n);

    VariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    if (!reply) return fail_with("RequestName", error.get());
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer != 1 /* primary owner */) {
      return base::fail("tray icon failed: bus name " + bus_name_ + " is taken");
    }
    // Set only once the name is really ours, so the destructor does not ask to release a name that
    // was refused.
    name_owned_ = true;

    // There is no setter because the interface declares its properties read-only.
    static const GDBusInterfaceVTable vtable = {
        &SniIcon::method_call, &SniIcon::get_property, nullptr, {}};
    registration_id_ = g_dbus_connection_register_object(
        bus_.get(), item_path_.c_str(), item_interface(), &vtable, this, nullptr, &raw);
    error.reset(raw);
    if (registration_id_ == 0) return fail_with("register object", error.get());

    // The object and the menu are exported before the watcher is followed, since a panel may read
    // properties and the menu as soon as it hears of the icon.
    if (menu_) {
      server_.reset(dbusmenu_server_new(menu_path_.c_str()));
      dbusmenu_server_set_root(server_.get(), menu_->root());
    }
    // Fires now if a watcher runs, and again each time one (re)appears.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniIcon::watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  const std::string& id() const override { return id_; }
  GDBusConnection* bus() const { return bus_.get(); }

  bool set_icon(Image icon) override {
    // Starts from an empty look, so a plain image also drops the earlier dark variant and theme
    // name; a leftover name could keep a panel drawing the old icon.
    ThemedIcon look;
    look.image = std::move(icon);
    return set_themed_icon(std::move(look));
  }

  bool set_themed_icon(ThemedIcon icon) override {
    // Checked on the caller's thread, before any hand-over, because the result of a queued change
    // is dropped and the caller would never learn of a bad image.
    if (!icon.image.valid()) return false;
    return on_owner(*owner_, weak_from_this(), [icon = std::move(icon)](SniIcon& self) mutable {
      self.look_ = std::move(icon);
      self.refresh();
      return true;
    });
  }

  // The desktop's preference changed (tray thread).
  void set_dark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    refresh();
  }

  bool set_tooltip(std::string_view text) override {
    return on_owner(*owner_, weak_from_this(), [text = std::string(text)](SniIcon& self) {
      self.tooltip_ = text;
      self.emit("NewToolTip", nullptr);
      return true;
    });
  }

 private:
  static Result<void> fail_with(std::string_view what, const GError* error) {
    return base::fail("tray icon failed: " + std::string(what) + ": " +
                      (error != nullptr ? error->message : "unknown error"));
  }

  // Falls back to the normal image when the desktop is dark but no valid dark variant was given.
  const Image& shown_image() const {
    return dark_ && look_.on_dark.valid() ? look_.on_dark : look_.image;
  }

  void refresh() {
    // The signal carries no image; panels react by reading IconPixmap again, so the new pixmap has
    // to be in place before it is sent.
    pixmap_ = pixmap_variant(shown_image());
    emit("NewIcon", nullptr);
  }

  void emit(const char* signal, GVariant* args) {
    // Before start() has registered the object there is nobody to tell, and the new state is
    // simply read later through get_property.
    if (registration_id_ == 0) return;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, signal,
                                  args, nullptr);
  }

  static void watcher_appeared(GDBusConnection* bus, const gchar* /*name*/, const gchar* /*owner*/,
                               gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    // A watcher that refuses us leaves the icon unseen; nothing for the program to do.
    const std::string& service =
        self->item_path_ == "/StatusNotifierItem" ? self->bus_name_ : self->item_path_;
    // Slot 1 sends its bus name and the watcher assumes the usual path; slot 2 sends
    // "/StatusNotifierItem/2" and the watcher takes the bus name from the sender. With no
    // callback, the answer is ignored.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void method_call(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* method, GVariant* /*parameters*/,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string_view name(method);
    // Answer first: the event may end the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    IconEvent event;
    if (name == "Activate") {
      event.button = MouseButton::Left;
    } else if (name == "SecondaryActivate") {
      event.button = MouseButton::Middle;
    } else if (name == "ContextMenu") {
      event.button = MouseButton::Right;
    } else {
      return;  // Scroll
    }
    if (self->on_icon_) {
      // A copy is called because the callback may drop the last reference to the icon, and with it
      // `on_icon_`.
      auto on_icon = self->on_icon_;
      on_icon(event);
    }
  }

  // GDBus consumes the returned value, whether floating or a full reference. Returning null is
  // allowed only with `error` set.
  static GVariant* get_property(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                const gchar* /*path*/, const gchar* /*interface*/,
                                const gchar* property, GError** error, gpointer data) {
    const auto* self = static_cast<SniIcon*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->app_id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Hosts that draw by name prefer IconName; the pixmap serves the others.
    if (name == "IconPixmap") return g_variant_ref(self->pixmap_.get());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      // An empty array has no children to take its type from, so the element type must be given.
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "IconName") return g_variant_new_string(self->look_.name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->theme_path_.c_str());
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and body; the tooltip text goes into the
      // title and the rest stay empty.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_left_click_);
    if (name == "Menu") {
      // The property has type "o", which cannot be an empty string, so an icon without a menu
      // reports a placeholder path.
      return g_variant_new_object_path(self->menu_ ? self->menu_path_.c_str() : "/NO_DBUSMENU");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  std::shared_ptr<const Owner> owner_;
  std::string id_;
  std::string app_id_;
  std::string title_;
  std::string tooltip_;
  ThemedIcon look_;
  std::string theme_path_;
  bool dark_;  // the desktop prefers dark
  // Built from shown_image() and kept, so that property reads need no conversion; refresh() must
  // run whenever `look_` or `dark_` changes.
  VariantPtr pixmap_;
  std::shared_ptr<SniMenu> menu_;
  bool menu_on_left_click_;
  std::function<void(const IconEvent&)> on_icon_;

  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<DbusmenuServer> server_;
  std::string bus_name_;
  std::string item_path_;
  std::string menu_path_;
  int slot_ = 0;
  bool name_owned_ = false;
  guint registration_id_ = 0;
  guint watch_id_ = 0;
};

class SniTray final : public TrayFacility {
 public:
  // Must run on the thread that is to own the tray, since Owner records the current thread and
  // context here.
  SniTray(std::string app_id, std::string title)
      : owner_(std::make_shared<Owner>()),
        app_id_(std::move(app_id)),
        title_(std::move(title)),
        appearance_(std::make_unique<Appearance>([this] { appearance_changed(); })) {}

  Result<MenuItemPtr> create_item(std::string id, std::string text, bool enabled) override {
    return std::make_shared<SniMenuItem>(owner_, std::move(id), text, enabled);
  }

  Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) override {
    auto menu = std::make_shared<SniMenu>();
    for (const auto& entry : entries) {
      // On a refusal the half-built menu is destroyed, and its destructor detaches the items
      // already added, so they can be used in another menu.
      if (auto added = menu->append(entry); !added) return std::unexpected(added.error());
    }
    return menu;
  }

  Result<TrayIconPtr> build_icon(TrayIconOptions options) override {
    if (!options.icon.valid()) return base::fail("tray icon failed: invalid image");
    if (options.menu) {
      auto* menu = dynamic_cast<SniMenu*>(options.menu.get());
      if (menu == nullptr) return base::fail("tray icon failed: menu does not belong to this tray");
      if (menu->in_use) return base::fail("tray icon failed: menu is shown by another icon");
    }
    // Held through start() and follow(). That works because their callbacks come later from the
    // main context; one calling appearance_changed() from inside would lock this mutex twice.
    std::lock_guard lock(mutex_);
    if (icons_.contains(options.id)) {
      return base::fail("tray icon `" + options.id + "` already exists");
    }
    // Copied first because `options` is moved into the icon before the map needs the id.
    std::string id = options.id;
    auto icon =
        std::make_shared<SniIcon>(owner_, std::move(options), app_id_, title_, appearance_->dark());
    // The icon joins the map only after a successful start, so a failed id can be tried again.
    if (auto started = icon->start(); !started) return std::unexpected(started.error());
    icons_.emplace(std::move(id), icon);
    // Needs the connection that start() opened. The first icon is therefore built as light, and is
    // switched through appearance_changed() once the portal answers that dark is preferred.
    appearance_->follow(icon->bus());
    return icon;
  }

  TrayIconPtr find_icon(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
  }

 private:
  void appearance_changed() {
    std::lock_guard lock(mutex_);
    // set_dark() only swaps the pixmap and emits a signal, with no call into the program, so
    // holding the lock here cannot lead back into this class.
    for (auto& [id, icon] : icons_) icon->set_dark(appearance_->dark());
  }

  std::shared_ptr<const Owner> owner_;
  std::string app_id_;
  std::string title_;
  std::mutex mutex_;
  // Keeps each icon alive until the facility goes, even if the program drops its pointer.
  // std::less<> lets find_icon look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<SniIcon>, std::less<>> icons_;  // guarded by mutex_
  // Declared last: gone before the icons, so it never calls into a half-destroyed facility.
  std::unique_ptr<Appearance> appearance_;
};

}  // namespace

std::unique_ptr<TrayFacility> make_sni_tray(std::string app_id, std::string title) {
  return std::make_unique<SniTray>(std::move(app_id), std::move(title));
}

}  // namespace shell::gtk
