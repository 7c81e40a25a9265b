#pragma once
// Rests the caret of our own pages the way GTK rests its own fields' carets: after
// `gtk-cursor-blink-timeout` seconds without input the caret stops blinking and stays shown.
//
// The engine follows only `gtk-cursor-blink` (off makes it repaint without end) and
// `gtk-cursor-blink-time`, and each blink wakes the whole program (the engine's display-refresh
// monitor, both processes' main and message threads): a launcher waiting with the caret in its
// field would cost more than a page that does nothing. So at rest the blink period is stretched
// to weeks, and once the engine has taken the new period the focused field is left and, a
// moment later, focused again, which starts its caret anew, shown, until the next blink weeks
// away. Any key, button or scroll in a view, or a navigation, gives the period back. Nothing
// rests while a view shows a page of the web: the period is the whole program's, and leaving
// and focusing a field is something a page's scripts may see.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

namespace shell::gtk {

class CaretRest {
 public:
  // `ours` tells whether a view shows one of our own pages now.
  explicit CaretRest(std::function<bool(WebKitWebView*)> ours);
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  // Watches `view` for input until it is destroyed.
  void watch(WebKitWebView* view);
  // Input or a navigation: the caret blinks again, and rests after the next quiet spell.
  void wake();

  // The blink period while resting, in milliseconds: about 12 days.
  static constexpr int kRestingBlinkTime = 1'000'000'000;

 private:
  void arm();
  void rest();
  void restart_carets();
  static gboolean on_quiet(gpointer self);
  static gboolean on_taken(gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  static void on_view_gone(gpointer self, GObject* view);

  std::function<bool(WebKitWebView*)> ours_;
  std::vector<WebKitWebView*> views_;  // not owned: each leaves the list when it goes
  guint quiet_ = 0;                    // the quiet spell's timer
  guint taken_ = 0;                    // the wait for the engine to take the resting period
  bool resting_ = false;
  int blink_time_ = 0;  // the period to give back
};

}  // namespace shell::gtk
