// The tray on a real session bus, read and driven by a panel of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include "../../unit/tray/state_cases.h"

#include "gtk/sni_tray.h"
#include "panel.h"
#include "qvtest/fake_app.h"
#include "settings_portal.h"
#include "tray.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeApp;
using tray_test::MenuNode;
using tray_test::Panel;
using tray_test::spin_for;
using tray_test::spin_until;
using tray_test::Variant;

// Builds the tray in the test's own process and looks at it from the other side of the session
// bus, as a panel would. The fixture joins a panel, the tray facility and a fake application;
// tests change state or send clicks, then read properties, signals and the menu back. Effects
// arrive through the main loop, so they are awaited with spin_until, while a fixed spin_for gives
// unwanted effects time to show. build() needs the panel to be the watcher already, because it
// waits for a registration. The last tests use the icon theme or the facility directly.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
  int count = 0;  // sizes offered
};

struct SniTray : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(panel.ok());
    app.states.manage(state);
  }

  // Builds the tray and waits until the panel sees it registered and its menu exported.
  void build() {
    // The old count is kept so that only a registration made by this build ends the wait: with 2
    // recorded before, the third one does.
    const auto before = panel.registrations().size();
    ASSERT_TRUE(build_tray(app).has_value());
    ASSERT_TRUE(spin_until([&] { return panel.registrations().size() > before; }))
        << "the item never registered with the watcher";
    // The newest registration is the one just awaited. The panel has to be pointed at it before
    // the menu or a property is read.
    panel.use_item(panel.registrations().back());
    // Registration alone does not show that the menu is there, so it has its own wait. The four
    // rows are status, separator, Show Window and Quit.
    ASSERT_TRUE(spin_until([&] { return panel.menu().size() == 4; })) << "menu never exported";
  }

  // Decodes only the first image of IconPixmap, an array of width, height and bytes, while count
  // tells how many were offered. A missing property, another type or an empty array gives zero
  // sizes and no bytes, so a comparison with a real image fails instead of crashing.
  Pixmap pixmap() {
    Pixmap out;
    Variant v = panel.property("IconPixmap");
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("a(iiay)"))) return out;
    out.count = static_cast<int>(g_variant_n_children(v.get()));
    if (out.count == 0) return out;
    Variant first(g_variant_get_child_value(v.get(), 0));
    GVariant* bytes = nullptr;
    // The @ay format returns the byte array as a variant with its own reference, which `owned`
    // releases. The data pointer below points into that variant, so the bytes are copied out
    // before it goes.
    g_variant_get(first.get(), "(ii@ay)", &out.width, &out.height, &bytes);
    Variant owned(bytes);
    gsize n = 0;
    const auto* data =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(owned.get(), &n, 1));
    out.argb.assign(data, data + n);
    return out;
  }

  // Returns the first row with this label, or null. The pointer leads into the caller's vector, so
  // that vector must outlive it; a temporary from panel.menu() would not do.
  const MenuNode* node(const std::vector<MenuNode>& menu, const std::string& label) {
    for (const auto& n : menu) {
      if (n.label == label) return &n;
    }
    return nullptr;
  }

  // Declared first and therefore destroyed last: the panel outlives the application and the tray
  // facility.
  Panel panel;
  std::unique_ptr<shell::TrayFacility> facility =
      shell::gtk::make_sni_tray("com.quorvane.desktop", "Quorvane");
  // Takes the facility by dereference, so `facility` must stay declared above it. Reverse
  // destruction then ends the application before the facility.
  FakeApp app{*facility};
  std::shared_ptr<TrayState> state = std::make_shared<TrayState>();
};

TEST_F(SniTray, AfterBuildTheItemShowsIdleQuorvaneAndTheMenu) {
  panel.become_watcher();
  build();

  const auto& reg = panel.registrations().back();
  // GLib shares one session connection per process, so an equal unique name shows that the item
  // registered over that connection.
  EXPECT_EQ(reg.sender, g_dbus_connection_get_unique_name(
                            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)));
  // The name is built from the process id and an item number: process 4242 would register
  // org.kde.StatusNotifierItem-4242-1.
  EXPECT_EQ(reg.service, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");

  EXPECT_EQ(panel.string_property("Category"), "ApplicationStatus");
  EXPECT_EQ(panel.string_property("Id"), "com.quorvane.desktop");
  EXPECT_EQ(panel.string_property("Title"), "Quorvane");
  EXPECT_EQ(panel.string_property("Status"), "Active");
  Variant is_menu = panel.property("ItemIsMenu");
  // The value is dereferenced next, so a missing property has to stop the test here. False tells a
  // host that a primary click means Activate rather than opening the menu.
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them also ends the
  // last hex escape, which would otherwise swallow a following hex digit.
  EXPECT_EQ(panel.tooltip_title(), "Quorvane \xE2\x80\x94 idle");

  const Pixmap icon = pixmap();
  EXPECT_EQ(icon.count, 1);
  EXPECT_EQ(icon.width, 44);
  EXPECT_EQ(icon.height, 44);
  EXPECT_EQ(icon.argb, tray_test::expected_pixmap(TrayProduct::Quorvane, TrayStatus::Idle));

  const auto menu = panel.menu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "Not recording");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Show Window");
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_EQ(menu[3].label, "Quit Quorvane");
  EXPECT_TRUE(menu[3].enabled);
}

TEST_F(SniTray, SetTrayStateReachesThePanel) {
  panel.become_watcher();
  build();
  for (const auto& c : tray_test::kStateCases) {
    SCOPED_TRACE(testing::Message() << c.product << "/" << c.status);
    // Earlier signals are dropped so that the two counted below belong to this case alone.
    panel.signals().clear();
    set_tray_state(app, c.product, c.status);
    ASSERT_TRUE(spin_until([&] { return panel.signals().size() >= 2; }));
    // The whole list is compared, so order matters and a further signal seen by now fails the case
    // as well.
    EXPECT_EQ(panel.signals(), (std::vector<std::string>{"NewIcon", "NewToolTip"}));
    // The expected icon has its own product and status columns, apart from the values passed in,
    // so a case can expect an image other than the one its input names.
    EXPECT_EQ(pixmap().argb, tray_test::expected_pixmap(c.icon_product, c.icon_status));
    EXPECT_EQ(panel.tooltip_title(), c.tooltip);
    std::vector<MenuNode> menu;
    // The menu is not covered by the two signals above, so it is polled separately. The last menu
    // fetched stays in `menu` for the failure message and the checks that follow.
    EXPECT_TRUE(spin_until([&] {
      menu = panel.menu();
      return menu.size() == 4 && menu[0].label == c.item;
    })) << (menu.empty() ? "" : menu[0].label);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[3].label, "Quit Quorvane");
  }
}

TEST_F(SniTray, TheItemNamesItsThemedIcon) {
  panel.become_watcher();
  build();
  EXPECT_EQ(panel.string_property("IconName"), "quorvane-desktop-quorvane-idle-symbolic");
  // This test program has no share/icons beside its folder.
  EXPECT_EQ(panel.string_property("IconThemePath"), "");
  // Only idle has a themed name. Recording and connecting give an empty one, which leaves the
  // pixmap to show the state, and an empty status counts as idle, as the last row shows.
  const struct {
    const char* product;
    const char* status;
    const char* name;
  } cases[] = {
      {"halvory", "recording", ""},
      {"halvory", "idle", "quorvane-desktop-halvory-idle-symbolic"},
      {"quorvane", "connecting", ""},
      {"quorvane", "", "quorvane-desktop-quorvane-idle-symbolic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.product << "/" << c.status);
    panel.signals().clear();
    set_tray_state(app, c.product, c.status);
    ASSERT_TRUE(spin_until([&] { return panel.signals().size() >= 2; }));
    EXPECT_EQ(panel.string_property("IconName"), c.name);
  }
}

// Hosts that draw only pixmaps get the white idle mark while the desktop prefers a dark style,
// as its settings portal says, and follow it when the user switches.
TEST_F(SniTray, TheIdlePixmapFollowsTheDesktopsStyle) {
  panel.become_watcher();
  build();
  // No portal: nothing is known, the ordinary image.
  EXPECT_EQ(pixmap().argb, tray_test::expected_pixmap(TrayProduct::Quorvane, TrayStatus::Idle));

  // The portal appears only after the tray was built, so this covers a preference picked up late.
  // The value 1 stands for dark, as the steps below show with 2 for light and 0 for no preference.
  tray_test::SettingsPortal portal(1);
  // The name refers to the light mark; the image is the one meant for a dark panel.
  const auto light_q = tray_test::expected_dark_panel_pixmap(TrayProduct::Quorvane);
  EXPECT_TRUE(spin_until([&] { return pixmap().argb == light_q; }))
      << "the portal's dark preference, read when it appeared, was not followed";
  // At least one read shows that the tray asked for the setting instead of relying on a change
  // signal.
  EXPECT_GE(portal.reads(), 1);

  // The rows build on each other and cannot be reordered freely. A row without a product keeps the
  // state set before it: "switched to light" expects the Halvory idle image because the second row
  // left the tray there.
  const struct {
    const char* step;
    std::optional<guint32> scheme;  // the user's switch, if any
    const char* product;
    const char* status;
    std::vector<std::uint8_t> want;
  } steps[] = {
      {"coloured states are the same on dark", std::nullopt, "halvory", "recording",
       tray_test::expected_pixmap(TrayProduct::Halvory, TrayStatus::Recording)},
      {"idle again, still dark", std::nullopt, "halvory", "idle",
       tray_test::expected_dark_panel_pixmap(TrayProduct::Halvory)},
      {"switched to light", 2u, nullptr, nullptr,
       tray_test::expected_pixmap(TrayProduct::Halvory, TrayStatus::Idle)},
      {"switched to dark", 1u, nullptr, nullptr,
       tray_test::expected_dark_panel_pixmap(TrayProduct::Halvory)},
      {"no preference", 0u, nullptr, nullptr,
       tray_test::expected_pixmap(TrayProduct::Halvory, TrayStatus::Idle)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    panel.signals().clear();
    if (s.scheme) portal.set(*s.scheme);
    if (s.product != nullptr) set_tray_state(app, s.product, s.status);
    // Matching pixels are not enough, since a host rereads the icon only when told to; a signal
    // must have come too.
    EXPECT_TRUE(spin_until([&] { return !panel.signals().empty() && pixmap().argb == s.want; }));
    EXPECT_EQ(panel.signals().front(), "NewIcon");
  }
}

TEST_F(SniTray, ADarkStyleKnownBeforeTheIconIsShownFromTheStart) {
  // The reverse order of the previous test: the portal is on the bus before the tray is built. The
  // final check still waits, as the answer may arrive after build() returns.
  tray_test::SettingsPortal portal(1);
  panel.become_watcher();
  build();
  EXPECT_TRUE(spin_until([&] {
    return pixmap().argb == tray_test::expected_dark_panel_pixmap(TrayProduct::Quorvane);
  }));
}

// What a host that draws by name does with the item's IconName and IconThemePath: the names
// resolve in the hicolor layout the build tree holds (as the package installs it) to symbolic
// icons, which come out in whatever foreground the panel asks for.
TEST(TrayThemedIcons, ResolveThroughTheThemePathAndTakeThePanelsForeground) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under scripts/test-env)";
  // A theme object of its own keeps the added search path out of the process-wide default theme.
  std::unique_ptr<GtkIconTheme, decltype(&g_object_unref)> theme(gtk_icon_theme_new(),
                                                                 &g_object_unref);
  const std::string path = std::string(QV_BUILD_DIR) + "/share/icons";
  gtk_icon_theme_append_search_path(theme.get(), path.c_str());
  const GdkRGBA foregrounds[] = {{1, 1, 1, 1}, {0, 0, 0, 1}};
  for (auto product : {TrayProduct::Quorvane, TrayProduct::Halvory}) {
    const std::string name = tray_icon_name(product, TrayStatus::Idle);
    for (const auto& fg : foregrounds) {
      SCOPED_TRACE(testing::Message() << name << " in " << fg.red);
      // The forced size makes the result 44 pixels whatever size the theme directory declares. A
      // failed lookup gives null, for which unique_ptr does not call the deleter.
      std::unique_ptr<GtkIconInfo, decltype(&g_object_unref)> info(
          gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), 44, GTK_ICON_LOOKUP_FORCE_SIZE),
          &g_object_unref);
      ASSERT_TRUE(info);
      // The path is compared because the theme also searches the system's directories; an icon of
      // the same name found there would prove nothing about the build tree.
      EXPECT_EQ(std::string(gtk_icon_info_get_filename(info.get())),
                path + "/hicolor/symbolic/apps/" + name + ".svg");
      gboolean symbolic = FALSE;
      GError* error = nullptr;
      // Only the foreground is supplied, and the three null colours are left to GTK. `symbolic`
      // reports whether the icon was really recoloured as a symbolic one.
      std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixels(
          gtk_icon_info_load_symbolic(info.get(), &fg, nullptr, nullptr, nullptr, &symbolic,
                                      &error),
          &g_object_unref);
      ASSERT_TRUE(pixels) << error->message;
      EXPECT_TRUE(symbolic);
      ASSERT_EQ(gdk_pixbuf_get_n_channels(pixels.get()), 4);
      const int width = gdk_pixbuf_get_width(pixels.get());
      const int height = gdk_pixbuf_get_height(pixels.get());
      const int stride = gdk_pixbuf_get_rowstride(pixels.get());
      const guchar* data = gdk_pixbuf_get_pixels(pixels.get());
      // Both foregrounds are greys, so one number serves all three channels: red 1 gives 255 and
      // red 0 gives 0.
      const int want = fg.red > 0.5 ? 255 : 0;
      int ink = 0;
      int other = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Rows are stepped by the stride, which may exceed width times 4 because of padding. For
          // x = 3 in row 2 the offset is 2 * stride + 12.
          const guchar* p = data + y * stride + x * 4;
          // Partly transparent pixels, such as smoothed edges, are left out because their colour
          // may be rounded.
          if (p[3] < 250) continue;
          (p[0] == want && p[1] == want && p[2] == want ? ink : other)++;
        }
      }
      // Without this lower bound a fully transparent image would pass, as it has no pixels of
      // another colour either.
      EXPECT_GT(ink, 100) << "the mark, in the panel's foreground";
      EXPECT_EQ(other, 0) << "opaque pixels of another colour";
    }
  }
}

TEST_F(SniTray, ChangesFromAnotherThreadArriveOnTheMainLoop) {
  panel.become_watcher();
  build();
  panel.signals().clear();
  std::thread worker([&] { set_tray_state(app, "halvory", "recording"); });
  // The main loop does not run during the join, so this also shows that set_tray_state returns
  // without waiting for it; otherwise the test would hang here.
  worker.join();
  // Handed over to the main context, not applied on the worker: the work waits in the loop.
  EXPECT_TRUE(g_main_context_pending(nullptr));
  EXPECT_TRUE(panel.signals().empty());
  ASSERT_TRUE(spin_until([&] { return panel.signals().size() >= 2; }));
  EXPECT_EQ(panel.tooltip_title(), "Halvory \xE2\x80\x94 recording");
  EXPECT_EQ(pixmap().argb, tray_test::expected_pixmap(TrayProduct::Halvory, TrayStatus::Recording));
  EXPECT_TRUE(spin_until([&] {
    auto menu = panel.menu();
    return menu.size() == 4 && menu[0].label == "Recording";
  }));
}

TEST_F(SniTray, RegistersWhenAWatcherAppearsAndAgainWhenItComesBack) {
  // No watcher at start: the tray still builds.
  ASSERT_TRUE(build_tray(app).has_value());
  // Time for a registration that should not happen; checking at once would pass too easily.
  spin_for(200ms);
  EXPECT_TRUE(panel.registrations().empty());

  panel.become_watcher();
  ASSERT_TRUE(spin_until([&] { return panel.registrations().size() == 1; }));

  panel.leave_watcher();
  // Lets the loss of the watcher reach the tray before the name is taken again, so that the return
  // counts as a new appearance.
  spin_for(100ms);
  panel.become_watcher();
  ASSERT_TRUE(spin_until([&] { return panel.registrations().size() == 2; }));
  // The item keeps its bus name when the watcher restarts and only announces it again.
  EXPECT_EQ(panel.registrations()[0].service, panel.registrations()[1].service);

  panel.use_item(panel.registrations().back());
  EXPECT_EQ(panel.tooltip_title(), "Quorvane \xE2\x80\x94 idle");
}

TEST_F(SniTray, ActivateShowsTheWindowOtherClicksDoNot) {
  panel.become_watcher();
  build();
  // The clicks that must do nothing come first, so the three window calls counted later can only
  // stem from Activate.
  panel.item_method("ContextMenu");
  panel.item_method("SecondaryActivate");
  spin_for(100ms);
  EXPECT_TRUE(app.main_window->calls.empty());

  panel.item_method("Activate");
  EXPECT_TRUE(spin_until([&] { return app.main_window->calls.size() == 3; }));
  EXPECT_EQ(app.main_window->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app.exit_codes.empty());
}

TEST_F(SniTray, MenuClicks) {
  panel.become_watcher();
  build();
  const auto menu = panel.menu();
  ASSERT_EQ(menu.size(), 4u);

  // Ids come from the single menu read above and are used for every click in this test.
  panel.click(menu[0].id);  // disabled status item
  panel.click(menu[1].id);  // separator
  spin_for(200ms);
  EXPECT_TRUE(app.main_window->calls.empty());
  EXPECT_TRUE(app.exit_codes.empty());

  panel.click(node(menu, "Show Window")->id);
  ASSERT_TRUE(spin_until([&] { return app.main_window->calls.size() == 3; }));
  EXPECT_TRUE(app.exit_codes.empty());

  panel.click(node(menu, "Quit Quorvane")->id);
  ASSERT_TRUE(spin_until([&] { return !app.exit_codes.empty(); }));
  // The whole list is compared: Quit asks for one exit, with code 0.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST_F(SniTray, TheItemLeavesTheBusWithTheFacility) {
  panel.become_watcher();
  build();
  const std::string name = panel.registrations().back().service;
  // The name must be gone once the destructor returns: the bus is asked next, with no spin_until
  // to allow for a late release.
  facility.reset();  // app.tray() is not used after this
  Variant owner =
      panel.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name.c_str()));
  ASSERT_TRUE(owner);
  // Starts as TRUE so that a value left unread could not pass for a released name.
  gboolean has_owner = TRUE;
  g_variant_get(owner.get(), "(b)", &has_owner);
  EXPECT_FALSE(has_owner);
}

TEST(SniTrayFacility, RefusesWhatItCannotShow) {
  auto facility = shell::gtk::make_sni_tray("com.quorvane.desktop", "Quorvane");
  auto item = facility->create_item("a", "A", true);
  ASSERT_TRUE(item);
  auto menu = facility->create_menu({*item});
  ASSERT_TRUE(menu);
  // An item belongs to one menu.
  auto again = facility->create_menu({*item});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "menu item `a` is already in a menu");

  shell::TrayIconOptions bad;
  bad.id = "x";
  // A 2 by 2 image at four bytes a pixel needs 16 bytes, and this one has 4.
  bad.icon = shell::Image{2, 2, {0, 0, 0, 0}};  // too few bytes
  EXPECT_FALSE(facility->build_icon(std::move(bad)));

  shell::TrayIconOptions first;
  first.id = "main";
  first.icon = fallback_image();
  first.menu = *menu;
  auto icon = facility->build_icon(std::move(first));
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(facility->find_icon("main"), *icon);
  EXPECT_EQ(facility->find_icon("other"), nullptr);
  // An empty image is refused on a live icon too, not only when building one.
  EXPECT_FALSE((*icon)->set_icon(shell::Image{}));

  shell::TrayIconOptions same_id;
  same_id.id = "main";
  same_id.icon = fallback_image();
  auto duplicate = facility->build_icon(std::move(same_id));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "tray icon `main` already exists");

  shell::TrayIconOptions shared_menu;
  shared_menu.id = "second";
  shared_menu.icon = fallback_image();
  // The id "second" is new and the image is valid, so the refusal comes from the menu, which
  // already belongs to "main".
  shared_menu.menu = *menu;
  EXPECT_FALSE(facility->build_icon(std::move(shared_menu)));
}

}  // namespace
}  // namespace quorvane
