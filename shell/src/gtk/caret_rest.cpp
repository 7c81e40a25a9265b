#include "caret_rest.h"

#include <algorithm>
#include <utility>

namespace shell::gtk {

namespace {

// How long the engine is given to take a new blink period (the settings reach the web
// process as a message of their own) before the caret is started anew.
constexpr guint kTakenMs = 500;

// Starts the caret of the focused field anew: the field is left, and focused again once the
// page has been drawn without its caret (within one task the two would come to nothing).
// Focusing a text field shows its caret, starts the blink with the period of the moment and
// gives the field back its selection.
constexpr const char kRestartCaret[] = R"((() => {
  const field = document.activeElement;
  if (!field || field === document.body || typeof field.focus !== "function") return;
  field.blur();
  setTimeout(() => {
    if (document.activeElement === document.body || document.activeElement === null)
      field.focus({preventScroll: true});
  }, 50);
})();)";

}  // namespace

CaretRest::CaretRest(std::function<bool(WebKitWebView*)> ours) : ours_(std::move(ours)) {}

CaretRest::~CaretRest() {
  if (quiet_ != 0) g_source_remove(quiet_);
  if (taken_ != 0) g_source_remove(taken_);
  for (auto* view : views_) {
    g_signal_handlers_disconnect_by_data(view, this);
    g_object_weak_unref(G_OBJECT(view), &CaretRest::on_view_gone, this);
  }
  if (resting_)
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", blink_time_, nullptr);
}

void CaretRest::watch(WebKitWebView* view) {
  views_.push_back(view);
  for (const char* signal : {"key-press-event", "button-press-event", "scroll-event"})
    g_signal_connect(view, signal, G_CALLBACK(&CaretRest::on_input), this);
  g_object_weak_ref(G_OBJECT(view), &CaretRest::on_view_gone, this);
  wake();
}

void CaretRest::wake() {
  if (taken_ != 0) g_source_remove(taken_);
  taken_ = 0;
  if (resting_) {
    resting_ = false;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", blink_time_, nullptr);
  }
  arm();
}

void CaretRest::arm() {
  if (quiet_ != 0) g_source_remove(quiet_);
  quiet_ = 0;
  gboolean blink = TRUE;
  gint timeout = 0;  // seconds
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout",
               &timeout, nullptr);
  // A caret that does not blink, or blinks for good by the user's choice, is left alone.
  constexpr gint kForGood = G_MAXINT / 1000;
  if (!blink || timeout <= 0 || timeout >= kForGood || views_.empty()) return;
  quiet_ = g_timeout_add(static_cast<guint>(timeout) * 1000u, &CaretRest::on_quiet, this);
}

void CaretRest::rest() {
  // The period is the whole program's: with a page of the web in a view, nothing rests. The
  // next input or navigation arms again.
  if (!std::ranges::all_of(views_, ours_)) return;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &blink_time_, nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", kRestingBlinkTime, nullptr);
  resting_ = true;
  taken_ = g_timeout_add(kTakenMs, &CaretRest::on_taken, this);
}

void CaretRest::restart_carets() {
  for (auto* view : views_) {
    if (ours_(view))  // it may have gone elsewhere meanwhile
      webkit_web_view_evaluate_javascript(view, kRestartCaret, -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
}

gboolean CaretRest::on_quiet(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  rest->quiet_ = 0;
  rest->rest();
  return G_SOURCE_REMOVE;
}

gboolean CaretRest::on_taken(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  rest->taken_ = 0;
  rest->restart_carets();
  return G_SOURCE_REMOVE;
}

gboolean CaretRest::on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretRest*>(self)->wake();
  return FALSE;  // the view handles the event as ever
}

void CaretRest::on_view_gone(gpointer self, GObject* view) {
  std::erase(static_cast<CaretRest*>(self)->views_, reinterpret_cast<WebKitWebView*>(view));
}

}  // namespace shell::gtk
