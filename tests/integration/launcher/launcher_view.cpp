/*
 * Drives a WebKitGTK view from synchronous test code: an asynchronous engine call is started, then
 * the default main context is iterated until its callback sets a flag. The page is served from
 * memory through a custom scheme handler, navigations elsewhere are recorded and refused, and
 * network traffic goes to a local socket that only listens. Key input is synthesized as GDK events
 * and counted both here and in the page. open() must come before press() or type(), because it
 * installs the page counter they wait on. The callbacks run on the thread that iterates the loop,
 * so the shared counters and lists need no locks.
 */
#include "launcher_view.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace launcher_test {
namespace {

constexpr const char* kScheme = "qvtest";

// The local static runs the initialisation at most once per process and remembers a failure, so
// later calls throw too. gtk_init_check() reports a missing display, where gtk_init() would end
// the process.
void ensure_gtk() {
  static const bool ready = [] {
    int argc = 0;
    char** argv = nullptr;
    return gtk_init_check(&argc, &argv);
  }();
  if (!ready) throw std::runtime_error("no display: run the tests under scripts/test-env");
}

// Runs the default main context until `done()` or the deadline.
template <class Pred>
bool run_until(Pred done, int timeout_ms) {
  // The monotonic clock counts microseconds, so 5000 ms becomes 5,000,000. Widening to gint64
  // comes first, as an int product would overflow above 2,147,483 ms.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  // A periodic wake-up so the loop looks at the clock even when nothing else happens.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Without this the timer would go on firing in the default context after the wait, with one more
  // added by each call.
  g_source_remove(tick);
  // Asks once more, so a condition met by the last iteration counts even if the deadline has
  // passed meanwhile.
  return done();
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_page() {
  std::ifstream in(QV_LAUNCHER_PAGE, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- BlackholeProxy ----

struct BlackholeProxy::Connection {
  BlackholeProxy* owner = nullptr;
  GPtr<GSocketConnection> socket;
  GPtr<GCancellable> cancel{g_cancellable_new()};
  // Target of the pending read, so the Connection must neither move nor be freed until on_read has
  // reported.
  std::array<char, 1024> buffer{};
  // True while a read is outstanding; the proxy's destructor waits for it to become false.
  bool reading = false;
};

BlackholeProxy::BlackholeProxy() : service_(g_socket_service_new()) {
  GError* error = nullptr;
  // The system picks a free port, so parallel runs do not collide; 0 is the failure result.
  port_ = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(service_.get()), nullptr, &error);
  if (port_ == 0) {
    // Copied before g_clear_error() frees the text it comes from.
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("proxy: " + message);
  }
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(&BlackholeProxy::on_incoming), this);
  g_socket_service_start(service_.get());
}

BlackholeProxy::~BlackholeProxy() {
  // New connections are shut off first: the wait below iterates the main context, which could
  // otherwise call on_incoming and grow connections_ during destruction.
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  g_signal_handlers_disconnect_by_data(service_.get(), this);
  for (auto& c : connections_) g_cancellable_cancel(c->cancel.get());
  // Each cancelled read still reports once; wait for that before the buffers go.
  run_until(
      [this] {
        for (auto& c : connections_)
          if (c->reading) return false;
        return true;
      },
      5000);
}

std::string BlackholeProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string BlackholeProxy::received() const {
  return received_;
}

gboolean BlackholeProxy::on_incoming(GSocketService*, GSocketConnection* socket, GObject*,
                                     gpointer self) {
  auto* proxy = static_cast<BlackholeProxy*>(self);
  auto conn = std::make_unique<Connection>();
  conn->owner = proxy;
  // The service drops its own reference once the signal handler returns; this one keeps the
  // connection open.
  conn->socket.reset(G_SOCKET_CONNECTION(g_object_ref(socket)));
  conn->reading = true;
  g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(socket)), conn->buffer.data(),
                            conn->buffer.size(), G_PRIORITY_DEFAULT, conn->cancel.get(),
                            &BlackholeProxy::on_read, conn.get());
  // Moving the unique_ptr leaves the heap object where it is, so the pointer given to the read
  // stays valid. The read reports through the main context, hence not before this line has run.
  proxy->connections_.push_back(std::move(conn));
  return TRUE;
}

// Keeps itself going: each successful read appends its bytes and starts the next into the same
// buffer, so 1500 bytes take at least two rounds. End of stream (0), an error (-1) or cancellation
// ends the chain and clears `reading`.
void BlackholeProxy::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* conn = static_cast<Connection*>(data);
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (n > 0 && !g_cancellable_is_cancelled(conn->cancel.get())) {
    conn->owner->received_.append(conn->buffer.data(), static_cast<size_t>(n));
    g_input_stream_read_async(G_INPUT_STREAM(source), conn->buffer.data(), conn->buffer.size(),
                              G_PRIORITY_DEFAULT, conn->cancel.get(), &BlackholeProxy::on_read,
                              conn);
    return;
  }
  conn->reading = false;
}

// ---- LauncherView ----

LauncherView::LauncherView(ViewOptions options) : page_(read_page()) {
  ensure_gtk();
  const std::string cache = options.data_dir + "/cache";
  data_manager_.reset(
      webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                      "base-cache-directory", cache.c_str(), nullptr));
  WebKitNetworkProxySettings* proxy =
      webkit_network_proxy_settings_new(proxy_.url().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data_manager_.get(),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &LauncherView::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_.reset(webkit_user_content_manager_new());
  set_document_start_script(options.document_start_script);
  // Context and content manager are construct-only properties, so they have to be passed at
  // creation.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&LauncherView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       ++static_cast<LauncherView*>(self)->commits_;
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
  // The container takes over the view's floating reference, which is why view_ is a plain pointer
  // that is not released separately.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Showing also realizes the window; before that gtk_widget_get_window() would return null here
  // and in key_event().
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // No window manager under Xvfb: tell the window it has the keyboard, as a desktop would.
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free() releases the event's window, so the event needs a reference of its own.
  focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  focus->focus_change.in = TRUE;
  gtk_widget_send_focus_change(window_, focus);
  gdk_event_free(focus);
}

LauncherView::~LauncherView() {
  // Disconnected first, so that signals emitted during the teardown no longer reach this object.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  // Gives work queued by the destroy a chance to run while the context, content manager and proxy
  // still exist.
  pump(50);
}

void LauncherView::set_document_start_script(const std::string& source) {
  // Clearing first keeps at most one script registered; an empty source therefore just removes the
  // old one.
  webkit_user_content_manager_remove_all_scripts(content_.get());
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
}

void LauncherView::open(const std::string& query) {
  const std::string uri = std::string(kScheme) + "://app/index.html" + query;
  // Taken before the load starts, so that any later commit is recognised as new.
  const int before = commits_;
  webkit_web_view_load_uri(view_, uri.c_str());
  // Not before the new document is there: the previous one has chosen its view already.
  if (!run_until([&] { return commits_ > before; }, 20000)) ADD_FAILURE() << "no load of " << uri;
  // A view counts as chosen once the prompt is hidden or the connecting panel is shown. While an
  // element is missing the expression throws, which wait_for() treats as not yet true.
  const bool chosen = wait_for(
      "document.readyState !== 'loading' && (!document.getElementById('prompt').classList"
      ".contains('hidden') || !document.getElementById('connecting').classList.contains('hidden'))",
      20000);
  if (!chosen) ADD_FAILURE() << "the launcher chose no view";
  // Counts the key releases the page has seen, so typing can wait until the engine (which
  // queues key events behind a busy web process) has delivered all of them.
  // Also notes when each key went down and each click happened (page time), for tests that race
  // the page's own timer.
  eval(
      "window.__keyups = 0; window.__keydowns = []; window.__clicks = [];"
      "addEventListener('keyup', () => { window.__keyups++; }, true);"
      "addEventListener('keydown', (e) => { window.__keydowns.push([e.key, performance.now()]); }, "
      "true);"
      "addEventListener('click', (e) => { window.__clicks.push(performance.now()); }, true);");
  // The new document's counter starts at 0, so the count on this side has to restart with it.
  keys_sent_ = 0;
}

void LauncherView::wait_for_keys() {
  if (!wait_for("window.__keyups >= " + std::to_string(keys_sent_), 30000))
    ADD_FAILURE() << "the page did not receive all key events";
}

std::string LauncherView::eval(const std::string& body) {
  struct Call {
    bool done = false;
    std::string result;
  } call;
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        // Null means the script threw or the call failed; the message becomes the result instead
        // of a test failure.
        if (!value) {
          call->result = std::string("error: ") + (error ? error->message : "unknown");
          g_clear_error(&error);
        } else {
          // undefined has no JSON form and is returned as the bare word. Strings keep their
          // quotes: `return 'a'` gives "a" with the quotes, `return 1 + 1` gives 2.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          call->result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        call->done = true;
      },
      &call);
  // The call holds `call` until it reports; it always reports (at worst with an error when the
  // view goes), so wait without a limit other than a generous one for a stuck web process.
  if (!run_until([&] { return call.done; }, 60000)) {
    ADD_FAILURE() << "script did not finish: " << body;
    run_until([&] { return call.done; }, 600000);
  }
  return call.result;
}

bool LauncherView::wait_for(const std::string& expression, int timeout_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  for (;;) {
    // `!!` turns any truthy value into the JSON text true. Error texts do not match, so the
    // expression is tried again. The check precedes the deadline test, so even a zero timeout
    // evaluates once.
    if (eval("return !!(" + expression + ");") == "true") return true;
    if (g_get_monotonic_time() >= deadline) return false;
    pump(20);
  }
}

void LauncherView::pump(int ms) {
  bool elapsed = false;
  // The source points at a local variable, which is sound because the loop below ends only after
  // the timer has fired and removed itself. The timer also wakes the blocking iteration.
  g_timeout_add(
      ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &elapsed);
  while (!elapsed) g_main_context_iteration(nullptr, TRUE);
}

void LauncherView::key_event(GdkEventType type, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(window_);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  // Each event its own time stamp: the engine takes two key events with the same time as one.
  static guint32 clock = 1000;
  event->key.time = ++clock;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &count) &&
      count > 0) {
    // The first keymap entry supplies the physical key. If there is none, the hardware code stays
    // 0 and only keyval identifies the key.
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    // Level 1 is the shifted level: on a US layout 'A' sits there and carries the Shift mask,
    // while 'a' is on level 0 and does not.
    if (keys[0].level == 1) event->key.state = GDK_SHIFT_MASK;
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  // Hands the event straight to GTK's dispatch, without passing through the display server's
  // queue.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void LauncherView::press(guint keyval) {
  key_event(GDK_KEY_PRESS, keyval);
  key_event(GDK_KEY_RELEASE, keyval);
  ++keys_sent_;
  wait_for_keys();
}

// Sends the whole text before waiting once: "abc" makes six events and raises keys_sent_ by 3. It
// works byte by byte, so multi-byte characters would be split.
void LauncherView::type(const std::string& ascii) {
  for (unsigned char c : ascii) {
    const guint keyval = gdk_unicode_to_keyval(c);
    key_event(GDK_KEY_PRESS, keyval);
    key_event(GDK_KEY_RELEASE, keyval);
    ++keys_sent_;
  }
  wait_for_keys();
}

gboolean LauncherView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  // Only these two decision types are navigation decisions, which the cast below relies on; others
  // keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri.rfind(std::string(kScheme) + ":", 0) == 0) return FALSE;
  static_cast<LauncherView*>(self)->navigations_.push_back(uri);
  webkit_policy_decision_ignore(decision);
  // TRUE ends the signal emission, so the default handler cannot decide again.
  return TRUE;
}

void LauncherView::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  // The program serves its one page for every path of its origin; so does this stand-in.
  const std::string& page = static_cast<LauncherView*>(self)->page_;
  // The stream gets its own copy of the page and frees it with g_free, so WebKit may read it at
  // its own pace.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(page.data(), page.size()), page.size(), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

LauncherView::Surface LauncherView::take_snapshot() {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        shot->done = true;
      },
      &shot);
  run_until([&] { return shot.done; }, 600000);
  // Null if the snapshot failed; unique_ptr does not call the deleter then, and callers test for
  // it.
  return Surface(shot.surface, &cairo_surface_destroy);
}

bool LauncherView::snapshot(const std::string& png_path) {
  Surface surface = take_snapshot();
  return surface &&
         cairo_surface_write_to_png(surface.get(), png_path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::optional<LauncherView::Pixels> LauncherView::pixels() {
  Surface surface = take_snapshot();
  // Only image surfaces expose their pixels in memory.
  if (!surface || cairo_surface_get_type(surface.get()) != CAIRO_SURFACE_TYPE_IMAGE)
    return std::nullopt;
  // Completes pending drawing, which cairo requires before the pixel memory is read directly.
  cairo_surface_flush(surface.get());
  Pixels p;
  p.width = cairo_image_surface_get_width(surface.get());
  p.height = cairo_image_surface_get_height(surface.get());
  p.stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Copies whole rows including padding, because the surface is released on return. A stride of
  // 4800 and 800 rows make 3,840,000 bytes.
  p.data.assign(data, data + static_cast<size_t>(p.stride) * p.height);
  return p;
}

// x and y must lie inside the image. With a stride of 4800, pixel (10, 2) starts at byte 2 * 4800
// + 10 * 4 = 9640; the value 0xff336699 gives {51, 102, 153}, the top alpha byte being dropped.
std::array<int, 3> LauncherView::Pixels::at(int x, int y) const {
  uint32_t v;
  std::memcpy(&v, data.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
  return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
          static_cast<int>(v & 0xff)};
}

}  // namespace launcher_test
