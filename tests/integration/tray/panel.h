#pragma once
// A desktop panel in miniature, on its own connection to the session bus: it owns (or leaves)
// org.kde.StatusNotifierWatcher, records the items that register, and reads and drives them the
// way a StatusNotifierItem host does. Everything runs on the default main context; waiting
// iterates it, so the item under test (same process, same context) answers meanwhile.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray.h"

namespace tray_test {

// The IconPixmap bytes a panel should receive for an image: ARGB32, network byte order.
inline std::vector<std::uint8_t> argb_of(const shell::Image& image) {
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    argb.insert(argb.end(),
                {image.rgba[i + 3], image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  }
  return argb;
}

// ... for one tray image.
inline std::vector<std::uint8_t> expected_pixmap(quorvane::TrayProduct product,
                                                 quorvane::TrayStatus status) {
  return argb_of(quorvane::decode_or_fallback(quorvane::tray_icon_png(product, status)));
}

// ... for the idle mark's variant for dark panels.
inline std::vector<std::uint8_t> expected_dark_panel_pixmap(quorvane::TrayProduct product) {
  return argb_of(quorvane::decode_or_fallback(
      quorvane::tray_icon_png_on_dark(product, quorvane::TrayStatus::Idle)));
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Iterates the default main context until `done` or `timeout`; true when done.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets whatever is queued run for `span` (used before asserting that nothing happened).
inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// A connection of its own to the session bus, as another process would have; null (and a
// recorded failure naming `who`) when there is none.
inline GDBusConnection* own_connection(const char* who) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    ADD_FAILURE() << "needs a session bus (run under scripts/test-env)";
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << who << " connection: " << error->message;
    g_error_free(error);
  }
  return bus;
}

struct MenuNode {
  int id = 0;
  std::string label;
  std::string type;
  bool enabled = true;  // dbusmenu leaves out properties at their default
};

class Panel {
 public:
  struct Registration {
    std::string sender;
    std::string service;
  };

  Panel() {
    bus_ = own_connection("panel");
    if (bus_ == nullptr) return;
    signal_id_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*, gpointer self) { static_cast<Panel*>(self)->signals_.emplace_back(signal); },
        this, nullptr);
  }

  ~Panel() {
    leave_watcher();
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  bool ok() const { return bus_ != nullptr; }

  // Owns the watcher name and serves RegisterStatusNotifierItem.
  void become_watcher() {
    static const char xml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            static_cast<Panel*>(self)->registrations_.push_back({sender, service});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer) -> GVariant* {
          const std::string_view name(property);
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_id_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    ASSERT_TRUE(reply);
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    ASSERT_EQ(answer, 1u) << "another watcher runs on this bus";
  }

  void leave_watcher() {
    if (object_id_ == 0) return;
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
         g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    g_dbus_connection_unregister_object(bus_, object_id_);
    object_id_ = 0;
  }

  // A method call answered while the main context runs; null (and a recorded failure unless
  // `expect_error`) on an error reply.
  Variant call(const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, bool expect_error = false) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            p->error = error->message;
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    EXPECT_TRUE(spin_until([&] { return pending.done; }, std::chrono::seconds(6)));
    if (!expect_error) {
      EXPECT_EQ(pending.error, "") << method;
    }
    return Variant(pending.reply);
  }

  // The item as a host finds it from its registration: a bus name (object at
  // /StatusNotifierItem) or an object path on the registering connection.
  void use_item(const Registration& r) {
    if (!r.service.empty() && r.service.front() == '/') {
      item_dest_ = r.sender;
      item_path_ = r.service;
    } else {
      item_dest_ = r.service;
      item_path_ = "/StatusNotifierItem";
    }
  }

  Variant property(const char* name) {
    Variant reply = call(item_dest_.c_str(), item_path_.c_str(), "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  std::string string_property(const char* name) {
    Variant v = property(name);
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
               ? g_variant_get_string(v.get(), nullptr)
               : "<not a string>";
  }

  std::string tooltip_title() {
    Variant v = property("ToolTip");
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) return "<bad>";
    const gchar* title = nullptr;
    g_variant_get_child(v.get(), 2, "&s", &title);
    return title;
  }

  void item_method(const char* method) {
    call(item_dest_.c_str(), item_path_.c_str(), "org.kde.StatusNotifierItem", method,
         g_variant_new("(ii)", 10, 20));
  }

  std::string menu_path() {
    Variant v = property("Menu");
    return v ? g_variant_get_string(v.get(), nullptr) : "";
  }

  // The top level of the item's menu; empty while the menu is not exported yet.
  std::vector<MenuNode> menu() {
    std::vector<MenuNode> nodes;
    const std::string path = menu_path();
    Variant reply = call(item_dest_.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), true);
    if (!reply) return nodes;
    Variant layout(g_variant_get_child_value(reply.get(), 1));
    Variant children(g_variant_get_child_value(layout.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      Variant boxed(g_variant_get_child_value(children.get(), i));
      Variant child(g_variant_get_variant(boxed.get()));
      MenuNode node;
      Variant props;
      GVariant* raw_props = nullptr;
      g_variant_get(child.get(), "(i@a{sv}@av)", &node.id, &raw_props, nullptr);
      props.reset(raw_props);
      const gchar* text = nullptr;
      if (g_variant_lookup(props.get(), "label", "&s", &text)) node.label = text;
      if (g_variant_lookup(props.get(), "type", "&s", &text)) node.type = text;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props.get(), "enabled", "b", &enabled)) node.enabled = enabled;
      nodes.push_back(node);
    }
    return nodes;
  }

  void click(int menu_id) {
    const std::string path = menu_path();
    call(item_dest_.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u));
  }

  const std::vector<Registration>& registrations() const { return registrations_; }
  std::vector<std::string>& signals() { return signals_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  GDBusConnection* bus_ = nullptr;
  guint signal_id_ = 0;
  guint object_id_ = 0;
  std::vector<Registration> registrations_;
  std::vector<std::string> signals_;
  std::string item_dest_;
  std::string item_path_;
};

}  // namespace tray_test
