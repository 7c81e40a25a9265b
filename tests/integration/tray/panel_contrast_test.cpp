// The tray's icon as users see it: shown by a real StatusNotifierItem host (the standalone
// tray and watcher that Debian packages) on a dark panel and on a light one, photographed from
// the X display and measured against the panel's own colour.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/sni_tray.h"
#include "panel.h"
#include "qvtest/fake_app.h"
#include "screen_shot.h"
#include "settings_portal.h"
#include "tray.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using tray_test::Rgb;
using tray_test::Shot;
using tray_test::spin_for;
using tray_test::spin_until;

// Relative luminance and contrast ratio as accessibility guidelines define them.
double luminance(Rgb c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A program started for the test and stopped (SIGTERM, then reaped) when the test ends.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar** env = g_get_environ();
    for (const auto& e : extra_env) {
      const auto eq = e.find('=');
      env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), env,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
    g_strfreev(env);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  int pid() const { return pid_; }

 private:
  GPid pid_ = 0;
};

struct PanelCase {
  const char* name;
  const char* colour;  // the panel's background, as the host takes it
  Rgb background;
  // The desktop's style, as its settings portal and its theme say it: a dark panel comes with a
  // dark-style preference and a light foreground.
  guint32 color_scheme;
  const char* gtk_theme;
};

constexpr Rgb kRed{0xff, 0x3b, 0x30};
constexpr Rgb kQuorvane{0xc0, 0x6c, 0xf2};

constexpr PanelCase kDarkPanel{"dark", "#202020", {0x20, 0x20, 0x20}, 1, "Adwaita:dark"};
constexpr PanelCase kLightPanel{"light", "#f0f0f0", {0xf0, 0xf0, 0xf0}, 2, "Adwaita"};

// What the icon area holds: how many pixels stand out from the panel (3:1 or more, the least
// contrast a control's graphics should have), and how many are close to a given colour.
struct Measure {
  int standing_out = 0;
  int near_colour = 0;
};

Measure measure(const Shot& shot, Rgb background, Rgb colour) {
  Measure m;
  for (const Rgb& p : shot.pixels) {
    if (contrast(p, background) >= 3.0) ++m.standing_out;
    if (std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) <= 40) {
      ++m.near_colour;
    }
  }
  return m;
}

bool differs_from(const Shot& shot, Rgb background) {
  for (const Rgb& p : shot.pixels) {
    if (!(p == background)) return true;
  }
  return false;
}

// The build tree's share/ holds the hicolor icons as the package installs them in /usr/share.
std::string share_dir() {
  return (std::filesystem::path(QV_BUILD_DIR) / "share").string();
}

class PanelContrast : public testing::Test {
 protected:
  // Starts the watcher, the desktop's portal and the host showing an empty panel of case `c`.
  void show_panel(const PanelCase& c) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (run under scripts/test-env)";
    ASSERT_TRUE(screen().ok());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    bus_.reset(bus);
    // The names of the watcher and the portal a test before this one stopped are released once
    // the bus has seen their connections close; a new owner must not race that.
    ASSERT_TRUE(spin_until(
        [&] {
          return !has_owner("org.kde.StatusNotifierWatcher") &&
                 !has_owner("org.freedesktop.portal.Desktop");
        },
        10s))
        << "a watcher or a portal from elsewhere runs on this bus";
    watcher_ = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"},
                                       std::vector<std::string>{});
    // The host registers with the watcher; wait for it so it sees our item at once.
    ASSERT_TRUE(spin_until([&] { return has_owner("org.kde.StatusNotifierWatcher"); }, 10s))
        << "the watcher never came up";
    portal_ = std::make_unique<tray_test::SettingsPortal>(c.color_scheme);
    host_ = std::make_unique<Child>(
        std::vector<std::string>{"gtk-sni-tray-standalone", "--bottom", "--size", "48", "--color",
                                 c.colour},
        std::vector<std::string>{"GTK_THEME=" + std::string(c.gtk_theme),
                                 "XDG_DATA_DIRS=" + share_dir() + ":/usr/local/share:/usr/share"});
    ASSERT_TRUE(
        spin_until([&] { return (panel_ = screen().window_of(host_->pid())).has_value(); }, 60s))
        << "the panel never showed"
        << (host_->running() ? " (the host runs)" : " (the host ended)");
    // The empty panel is its background colour throughout.
    ASSERT_TRUE(
        spin_until([&] { return !differs_from(screen().grab(*panel_), c.background); }, 10s))
        << "the panel is not " << c.colour;
    app_.states.manage(state_);
  }

  // The tray built on that panel: the idle icon stands out from it, and the recording badge
  // stays red beside the mark in the product's colour.
  void check(const PanelCase& c) {
    ASSERT_TRUE(build_tray(app_).has_value());
    const Shot idle = settled([&](const Shot& s) { return differs_from(s, c.background); });
    const Measure m = measure(idle, c.background, kRed);
    // The mark covers a few hundred pixels at panel size; a black one on a dark panel stands out
    // nowhere (black on #202020 is 1.3:1).
    EXPECT_GE(m.standing_out, 60) << "the idle icon is lost on the " << c.name << " panel";

    set_tray_state(app_, "quorvane", "recording");
    const Shot recording =
        settled([&](const Shot& s) { return measure(s, c.background, kRed).near_colour > 0; });
    const Measure r = measure(recording, c.background, kRed);
    EXPECT_GE(r.near_colour, 20) << "no red badge";
    EXPECT_GE(measure(recording, c.background, kQuorvane).near_colour, 20)
        << "no mark in the product colour";
  }

  bool has_owner(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The panel once it shows something and has stopped changing (our item answers the host's
  // calls while the main context runs here).
  Shot settled(const std::function<bool(const Shot&)>& ready) {
    Shot last;
    EXPECT_TRUE(spin_until(
        [&] {
          Shot now = screen().grab(*panel_);
          const bool same = now == last && ready(now);
          last = std::move(now);
          if (!same) spin_for(200ms);
          return same;
        },
        20s))
        << "the panel never settled";
    return last;
  }

  struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
  };
  std::unique_ptr<GDBusConnection, Unref> bus_;
  // Held open from the first test to the end of the program (see Screen).
  static tray_test::Screen& screen() {
    static tray_test::Screen held;
    return held;
  }
  std::unique_ptr<Child> watcher_;
  std::unique_ptr<tray_test::SettingsPortal> portal_;
  std::unique_ptr<Child> host_;
  std::optional<tray_test::Rect> panel_;
  std::unique_ptr<shell::TrayFacility> facility_ =
      shell::gtk::make_sni_tray("com.quorvane.desktop", "Quorvane");
  qvtest::FakeApp app_{*facility_};
  std::shared_ptr<TrayState> state_ = std::make_shared<TrayState>();
};

TEST_F(PanelContrast, OnADarkPanel) {
  ASSERT_NO_FATAL_FAILURE(show_panel(kDarkPanel));
  check(kDarkPanel);
}

TEST_F(PanelContrast, OnALightPanel) {
  ASSERT_NO_FATAL_FAILURE(show_panel(kLightPanel));
  check(kLightPanel);
}

}  // namespace
}  // namespace quorvane
