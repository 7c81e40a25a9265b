// The caret of our own pages rests as GTK's fields rest theirs: after the blink time-out
// without input it stops blinking and stays shown, until a key or a navigation; a page of the
// web is left blinking. Seen in what the window shows, against the real web view.
#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "gtk/caret_rest.h"
#include "test_app_config.h"

namespace {

using qvtest::AppDriver;
using namespace std::chrono_literals;

// An empty field with a placeholder, black caret on white, and nothing else dark in its box
// (20..240, 20..60).
constexpr const char* kField = R"(<!doctype html><title>field</title><style>
  body { margin: 0; background: #fff; }
  input { position: absolute; left: 20px; top: 20px; width: 200px; height: 40px; margin: 0;
          padding: 0 10px; border: none; outline: none; font-size: 30px; background: #fff;
          color: #000; caret-color: #000; text-align: right; }
  input::placeholder { color: #fff; }
</style><input id="field" placeholder="name"><script>document.getElementById("field").focus();</script>)";

constexpr int kQuietSeconds = 1;  // the blink time-out the tests set
constexpr int kBlinkMs = 1200;    // the blink period the tests set (GTK's own)

class CaretRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* settings = gtk_settings_get_default();
    g_object_get(settings, "gtk-cursor-blink-time", &blink_time_, "gtk-cursor-blink-timeout",
                 &blink_timeout_, nullptr);
    g_object_set(settings, "gtk-cursor-blink-time", kBlinkMs, "gtk-cursor-blink-timeout",
                 kQuietSeconds, nullptr);
    auto server = qvtest::WebServer::start({"example.org"});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->put("https://www.example.org/", kField);
    shell::Config config =
        qvtest::test_app_config(dir_.path(), [](std::string_view) -> std::optional<shell::Asset> {
          return shell::Asset{kField, "text/html"};
        });
    config.proxy_url = server_->proxy_url();
    config.trusted_certificates = server_->trust({"www.example.org"});
    auto driver = AppDriver::custom(shell::Builder{}, std::move(config));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_loaded());
    // The window takes the keyboard focus, as the one window of the screen would.
    GtkWidget* view = GTK_WIDGET(driver_->view());
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(view)));
    gtk_widget_grab_focus(view);
    ASSERT_TRUE(qvtest::pump_until([&] {
      const auto focused = driver_->eval("return document.hasFocus();");
      return focused.resolved() && focused.value == true;
    }));
  }
  void TearDown() override {
    driver_.reset();
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", blink_time_,
                 "gtk-cursor-blink-timeout", blink_timeout_, nullptr);
  }

  static int blink_time() {
    int ms = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &ms, nullptr);
    return ms;
  }

  // Whether the window shows the caret in the field now.
  bool caret_shown() {
    const auto png = dir_.path() / "shot.png";
    if (!driver_->screenshot(png)) return false;
    cairo_surface_t* shot = cairo_image_surface_create_from_png(png.c_str());
    bool dark = false;
    if (cairo_surface_status(shot) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(shot);
      const unsigned char* data = cairo_image_surface_get_data(shot);
      const int stride = cairo_image_surface_get_stride(shot);
      for (int y = 22; y < 58 && !dark; ++y) {
        for (int x = 22; x < 238 && !dark; ++x) {
          const unsigned char* p = data + y * stride + x * 4;  // B, G, R, A
          dark = p[0] + p[1] + p[2] < 300;
        }
      }
    }
    cairo_surface_destroy(shot);
    return dark;
  }

  // Screenshots over two blink periods: how many of them show the caret.
  int shown_of(int shots) {
    int shown = 0;
    for (int i = 0; i < shots; ++i) {
      if (caret_shown()) ++shown;
      qvtest::pump_for(std::chrono::milliseconds(2 * kBlinkMs / shots));
    }
    return shown;
  }

  void press_a_key() {
    WebKitWebView* view = driver_->view();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
    event->key.keyval = GDK_KEY_Shift_L;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(
                                    gtk_widget_get_display(GTK_WIDGET(view)))));
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
  }

  qvtest::TempDir dir_;
  std::unique_ptr<qvtest::WebServer> server_;
  std::unique_ptr<AppDriver> driver_;
  int blink_time_ = 0;
  int blink_timeout_ = 0;
};

TEST_F(CaretRestTest, OurFieldsCaretStopsBlinkingShownUntilAKey) {
  // Blinking: some screenshots over two periods show the caret, some do not.
  const int blinking = shown_of(8);
  EXPECT_GT(blinking, 0);
  EXPECT_LT(blinking, 8);

  qvtest::pump_for(std::chrono::seconds(kQuietSeconds) + 1500ms);
  EXPECT_EQ(blink_time(), shell::gtk::CaretRest::kRestingBlinkTime);
  EXPECT_EQ(shown_of(8), 8) << "the resting caret is shown, and stays";
  const auto focused = driver_->eval("return document.activeElement.id;");
  EXPECT_EQ(focused.value, "field");

  press_a_key();
  EXPECT_EQ(blink_time(), kBlinkMs);
  qvtest::pump_for(std::chrono::seconds(kQuietSeconds) + 1500ms);
  EXPECT_EQ(blink_time(), shell::gtk::CaretRest::kRestingBlinkTime) << "rests again";
}

TEST_F(CaretRestTest, APageOfTheWebKeepsBlinking) {
  ASSERT_TRUE(driver_->load("https://www.example.org/"));
  qvtest::pump_for(std::chrono::seconds(kQuietSeconds) + 1500ms);
  EXPECT_EQ(blink_time(), kBlinkMs);
  const int blinking = shown_of(8);
  EXPECT_GT(blinking, 0);
  EXPECT_LT(blinking, 8);
}

TEST_F(CaretRestTest, ANavigationWakesTheCaret) {
  qvtest::pump_for(std::chrono::seconds(kQuietSeconds) + 1500ms);
  ASSERT_EQ(blink_time(), shell::gtk::CaretRest::kRestingBlinkTime);
  ASSERT_TRUE(driver_->load("https://www.example.org/"));
  EXPECT_EQ(blink_time(), kBlinkMs);
}

}  // namespace
