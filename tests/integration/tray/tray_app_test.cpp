// The tray of the real application: driven by a product page, by the panel's clicks, and the
// ways the program ends while its tray icon is shown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "panel.h"
#include "tray.h"
#include "window_manager.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using qvtest::AppDriver;
using qvtest::TempDir;
using qvtest::WebServer;
using tray_test::MenuNode;
using tray_test::Panel;
using tray_test::spin_until;
using tray_test::Variant;

// Checks the tray of the whole application from the panel's side of the bus. TrayApp runs the
// application inside the test process, so tests can reach its page and its GTK window; TrayProgram
// starts the built program as a child, so its exit status can be checked. Both make the panel the
// watcher before the application starts, then wait for a registration and a four-row menu before a
// test body runs. The helper functions read the icon bytes and find menu ids by label.
std::vector<std::uint8_t> pixmap_bytes(Panel& panel) {
  Variant v = panel.property("IconPixmap");
  if (!v || g_variant_n_children(v.get()) == 0) return {};
  Variant first(g_variant_get_child_value(v.get(), 0));
  Variant bytes(g_variant_get_child_value(first.get(), 2));
  gsize n = 0;
  const auto* data =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &n, 1));
  return {data, data + n};
}

// Fetches the menu anew on each call, so the id fits the menu as it is now. A missing label is
// recorded as a failure and gives -1, and the calling test goes on.
int menu_id(Panel& panel, const std::string& label) {
  for (const MenuNode& node : panel.menu()) {
    if (node.label == label) return node.id;
  }
  ADD_FAILURE() << "no menu item " << label;
  return -1;
}

class TrayApp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = WebServer::start();
    ASSERT_TRUE(server) << server.error();
    // The static raw pointer takes over ownership here and TearDownTestSuite deletes it. One
    // server serves the whole suite, while the panel, directories and driver are new for each
    // test.
    server_ = std::move(*server).release();
    server_->put("https://team.halvory.com/", "<!doctype html><title>Halvory</title><p>product");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(panel_.ok());
    panel_.become_watcher();
    // The proxy and the trusted certificate let the application load the product's https address
    // from the suite's own server. Data and cache lie in this test's directory, so no state
    // carries over between tests.
    auto driver = AppDriver::product({
        .data_dir = data_.path() / "data",
        .cache_dir = data_.path() / "cache",
        .proxy_url = server_->proxy_url(),
        .trusted_certificates = server_->trust({"team.halvory.com"}),
    });
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_loaded());
    // The page having loaded says nothing about the tray, so registration and menu are awaited in
    // turn.
    ASSERT_TRUE(spin_until([&] { return !panel_.registrations().empty(); }))
        << "the application's tray never registered";
    panel_.use_item(panel_.registrations().back());
    ASSERT_TRUE(spin_until([&] { return panel_.menu().size() == 4; }));
  }

  // Looks the window up from the web view each time, so it needs a driver that has started.
  GtkWindow* window() { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(driver_->view()))); }

  static WebServer* server_;
  Panel panel_;
  TempDir data_;
  // Declared last and so destroyed first: the application ends while the panel and its data
  // directory still exist.
  std::unique_ptr<AppDriver> driver_;
};
WebServer* TrayApp::server_ = nullptr;

TEST_F(TrayApp, AProductPageSetsTheTrayState) {
  EXPECT_EQ(panel_.tooltip_title(), "Quorvane \xE2\x80\x94 idle");
  ASSERT_TRUE(driver_->load("https://team.halvory.com/"));

  auto outcome = driver_->eval(
      "return await window.__QUORVANE__.invoke('set_tray_state', "
      "{product: 'halvory', status: 'recording'});");
  ASSERT_TRUE(outcome.resolved()) << outcome;
  EXPECT_TRUE(outcome.value.is_null());
  // The call resolving does not show that the panel can already see the change, hence the wait
  // before the pixmap is compared.
  ASSERT_TRUE(
      spin_until([&] { return panel_.tooltip_title() == "Halvory \xE2\x80\x94 recording"; }));
  EXPECT_EQ(pixmap_bytes(panel_),
            tray_test::expected_pixmap(TrayProduct::Halvory, TrayStatus::Recording));
  ASSERT_TRUE(spin_until([&] { return panel_.menu().front().label == "Recording"; }));
  EXPECT_EQ(panel_.menu().back().label, "Quit Quorvane");

  // A call the command surface turns away leaves the tray as it was.
  outcome = driver_->eval(
      "return await window.__QUORVANE__.invoke('set_tray_state', {product: 'quorvane'});");
  ASSERT_TRUE(outcome.rejected()) << outcome;
  EXPECT_EQ(outcome.value,
            "invalid args `status` for command `set_tray_state`: command set_tray_state missing "
            "required key status");
  // Gives a wrongly applied change time to arrive before the tooltip is checked for the old state.
  tray_test::spin_for(100ms);
  EXPECT_EQ(panel_.tooltip_title(), "Halvory \xE2\x80\x94 recording");

  outcome = driver_->eval(
      "return await window.__QUORVANE__.invoke('set_tray_state', "
      "{product: 'quorvane', status: 'error'});");
  ASSERT_TRUE(outcome.resolved()) << outcome;
  ASSERT_TRUE(spin_until(
      [&] { return panel_.tooltip_title() == "Quorvane \xE2\x80\x94 needs attention"; }));
  EXPECT_EQ(pixmap_bytes(panel_),
            tray_test::expected_pixmap(TrayProduct::Quorvane, TrayStatus::Error));
  ASSERT_TRUE(spin_until([&] { return panel_.menu().front().label == "Needs attention"; }));
}

TEST_F(TrayApp, ActivateBringsBackAHiddenWindow) {
  gtk_widget_hide(GTK_WIDGET(window()));
  // The window must really be unmapped first, or the check after Activate could pass on the old
  // state.
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window())); }));

  panel_.item_method("Activate");
  EXPECT_TRUE(spin_until([&] {
    return gtk_widget_get_visible(GTK_WIDGET(window())) &&
           gtk_widget_get_mapped(GTK_WIDGET(window()));
  }));
}

TEST_F(TrayApp, ActivateBringsBackAMinimisedWindow) {
  // No window manager runs here: do what one does on minimise (unmap the frame; GDK then
  // reports the window iconified) and what GTK's restore asks of it.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  ASSERT_NE(gdk, nullptr);
  tray_test::minimise_like_a_window_manager(gdk);
  ASSERT_TRUE(spin_until([&] {
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  })) << "the window never showed as minimised";

  panel_.item_method("Activate");
  EXPECT_TRUE(spin_until([&] {
    // Both conditions are needed: the iconified flag could clear without the window being on
    // screen again.
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0 &&
           gdk_window_is_viewable(gdk);
  }));
}

TEST_F(TrayApp, ShowWindowFocusesAVisibleWindow) {
  // A second window is needed to take the focus away. Unless the main window is seen to lose it,
  // the check after the click would prove nothing.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(other); }));
  tray_test::focus_like_a_window_manager(gtk_widget_get_window(other));
  GdkWindow* main = gtk_widget_get_window(GTK_WIDGET(window()));
  ASSERT_TRUE(spin_until([&] { return !tray_test::has_input_focus(main); }));

  panel_.click(menu_id(panel_, "Show Window"));
  EXPECT_TRUE(spin_until([&] { return tray_test::has_input_focus(main); }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  gtk_widget_destroy(other);
}

TEST_F(TrayApp, TheDisabledStatusItemDoesNothing) {
  // Hidden first so that an item wrongly acting as Show Window would be noticed.
  gtk_widget_hide(GTK_WIDGET(window()));
  panel_.click(menu_id(panel_, "Not recording"));
  tray_test::spin_for(300ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_FALSE(driver_->app().exit_code() != 0);
}

// ---- the program as its own process ---------------------------------------------------------

struct SubprocessUnref {
  void operator()(GSubprocess* p) const {
    if (!g_subprocess_get_if_exited(p) && !g_subprocess_get_if_signaled(p)) {
      // Dropping the last reference does not end a child process, so one still running is killed
      // and then waited for. This keeps a failed test from leaving its program, and its tray item,
      // behind for the next one.
      g_subprocess_force_exit(p);
      g_subprocess_wait(p, nullptr, nullptr);
    }
    g_object_unref(p);
  }
};
using Subprocess = std::unique_ptr<GSubprocess, SubprocessUnref>;

class TrayProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(panel_.ok());
    panel_.become_watcher();
    const std::string program = qvtest::program_path();
    const char* argv[] = {program.c_str(), nullptr};
    GError* error = nullptr;
    child_.reset(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDERR_SILENCE, &error));
    ASSERT_TRUE(child_) << error->message;
    // A longer limit than the default, because a whole program has to start before it can
    // register.
    ASSERT_TRUE(spin_until([&] { return !panel_.registrations().empty(); }, 20s))
        << "the program's tray never registered";
    panel_.use_item(panel_.registrations().back());
    ASSERT_TRUE(spin_until([&] { return panel_.menu().size() == 4; }));
  }

  // Waits for the child to end; its exit status, or -1 when it did not end by itself.
  int wait_exit(std::chrono::seconds timeout = 15s) {
    // Set by the callback, which runs from the main loop that spin_until turns.
    bool done = false;
    g_subprocess_wait_async(
        child_.get(), nullptr,
        [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
    if (!spin_until([&] { return done; }, timeout)) return -1;
    // A child killed by a signal has no exit status and also gives -1, so a crash cannot be
    // mistaken for the expected 0.
    return g_subprocess_get_if_exited(child_.get()) ? g_subprocess_get_exit_status(child_.get())
                                                    : -1;
  }

  Panel panel_;
  // Declared after the panel, so the child is ended before the panel goes.
  Subprocess child_;
};

TEST_F(TrayProgram, QuitEndsTheProcessWithZero) {
  panel_.click(menu_id(panel_, "Quit Quorvane"));
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(TrayProgram, ClosingTheWindowEndsTheProcessDespiteTheTray) {
  // On Unix the identifier is the process id in decimal text, which is matched against the
  // window's own property.
  const int pid = std::stoi(g_subprocess_get_identifier(child_.get()));
  // Tried again until a mapped window is found. It returns true only once the message was sent, so
  // the program gets a single close request.
  ASSERT_TRUE(spin_until([&] { return tray_test::close_window_of(pid); }, 10s))
      << "no mapped window of the program";
  EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
}  // namespace quorvane
