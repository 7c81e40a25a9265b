#pragma once
// The seam between the portable shell core (core.cpp) and a web engine (gtk/, win32/).
//
// The core decides; the engine does. The core owns call routing, the access check and its order,
// pending calls and their lifetime, channels and the documents they belong to, the built-in
// commands and the own origin's assets. An engine only drives its web view:
//
//   Engine (the core calls it; main thread only, never re-entered from inside an EngineEvents
//   callback except where noted):
//   - add_document_start_script: adds a script that runs in the main frame of every document
//     of every view created afterwards, before the page's own scripts.
//   - create_window: makes a top-level window with its view, shows it with the configured
//     title, inner size, minimum inner size, resizability, file drop and icon, and starts loading
//     `url` (absolute). Answers the view's id (never 0) or why it could not.
//   - load / load_alternate_html: navigates the view to a URL, or shows `html` in place of the
//     page at `failed_uri` (an error page; the back-forward list keeps `failed_uri`).
//   - evaluate_script: runs a script in the view's current main-frame document, without waiting
//     for it and without a result. post_message is the engine's own web-message road if it has
//     one (false: it has none and nothing was sent); the core sends nothing that way today.
//   - deliver: hands a batch of channel messages (each already one JSON value, in the order
//     posted) to the bridge of the view's current main-frame document, as the bridge's
//     `window[global].__deliver(token, [[channel, index, message], ...])` would take them, each
//     message as the value of its JSON. No wait, no result; a document without the bridge gets
//     nothing, and the bridge itself drops a batch whose token is not its document's. The
//     default evaluates delivery_script, which writes each message into the script as a
//     literal; an engine with a cheaper road into the page (WebKitGTK: its web-process
//     extension, when it is there) takes that one, and falls back to the script when the road
//     is not there. The roads differ in one corner only: a record's "__proto__" key, which a
//     literal takes as the record's prototype and the JSON reader as a key like any other.
//   - deliver_now: the one exception to "main thread only": called from the thread that posts,
//     with the core's channel lock held, for one message that nothing else for its document
//     is queued ahead of. An engine whose road into the page needs no main thread (WebKitGTK:
//     the socket its extension holds for the view's current document) hands the message on
//     and answers true; it must not block, and must not call back into the core. False (the
//     default: no such road now) and the message goes to deliver on the main thread instead.
//     Messages of a channel may thus reach the page by both, out of order; the bridge hands
//     them to the page by their index, in order.
//   - set_title, show, unminimize, focus, toggle_maximize, facts: the window of a view.
//     facts() answers nullopt when the view has no window (any more).
//   - close: closes the window as a user would; on_window_closed follows.
//   - clear_browsing_data: asks the engine to remove every kind of stored site data of the
//     view's profile (cookies, caches, local and session storage, ...); does not wait.
//     clear_browsing_data_then also tells, once, whether all of it went (false: not this time).
//   - run / quit: run the main loop on the calling (main) thread until quit() is called; quit
//     may be called from inside a callback, and also before run (run then returns at once).
//   - network_available: whether the platform's network monitor sees a network now (true when
//     the engine cannot tell).
//   - own_origin / call_endpoint: how pages of this engine spell the own origin (the Origin
//     header of an own-origin page) and the URL prefix the bridge posts calls to. The core puts
//     call_endpoint into the bridge.
//   - calls_by_message: the bridge posts calls as the engine's web messages instead of fetching
//     the call endpoint (on_web_message brings them); call_endpoint is then unused.
//
//   Engine duties the core does not see:
//   - A main-frame navigation to a remote page that has had no answer after
//     Config::navigation_timeout (when non-zero) is stopped and reported as failed with
//     NavigationFailureKind::timed_out.
//   - A certificate the engine does not trust is never passed over: the navigation fails and is
//     reported (kind tls), whatever the core answers.
//   - A load() the core asks for from inside on_navigation_failed replaces the failed navigation
//     (the engine starts it once it has finished ending the failed one) and the engine shows no
//     error page of its own.
//   - The own origin's pages are rendered the cheapest way for a page at rest (on WebKitGTK:
//     without accelerated compositing, so the caret's blink repaints only its few pixels); web
//     pages get the engine's default. The engine switches at each committed document.
//   - Proxy: Config::proxy_url for everything but the hosts in Config::proxy_ignore_hosts.
//
//   EngineEvents (the engine calls them on the main thread, the core implements them):
//   - on_request: every request to the own origin or to the call endpoint, from any frame of
//     a view, with the Origin header as the engine received it (empty when absent) and the view
//     it came from (0 when the engine cannot tell). The core answers through the Responder now
//     or later (on the main thread), or drops it: a Responder destroyed unanswered finishes
//     the request with an error, so the page's fetch rejects instead of hanging.
//   - on_web_message: a message the top-level document of a view posted to the program, as JSON
//     text, with the address of the document that sent it as the engine (not the page) names
//     it. Messages of child frames never come here.
//   - on_load_started / on_document_committed: the main frame of a view began a navigation /
//     committed a new document (the previous document is gone from then on). Calls and
//     channels of a document end here.
//   - on_navigation_failed: the main frame's navigation to a remote page failed before any
//     page arrived (not for own-origin pages, not after the document committed, not when the
//     navigation was cancelled by a newer one or by decide_navigation).
//   - decide_navigation / decide_new_window / decide_permission: the engine asks before it
//     navigates a view's main frame, opens a new window (window.open, target=_blank) or grants
//     a permission (camera, notifications, ...), and does what the answer says.
//   - on_network_changed: the platform's network monitor reports a change (`available`: a
//     network is there now). Often comes as a burst.
//   - on_window_closed: the window of a view is gone (closed by the user, by close() or by the
//     system); the view id is never used again.
//   - on_engine_failed: the engine cannot go on (its browser process ended, pages keep
//     crashing, a view could not be made after run() began); the application ends and run()
//     fails with `text`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "protocol.h"
#include "shell/navigation.h"
#include "shell/shell.h"

namespace shell::engine {

using base::Result;
using ViewId = std::uint64_t;

enum class RequestKind {
  own_origin,  // an asset of the own origin (a page, a script, an image ...)
  call,        // a command call to the call endpoint
};

struct Request {
  RequestKind kind = RequestKind::call;
  ViewId view = 0;
  std::string method;        // "GET", "POST", "OPTIONS" ...
  std::string uri;           // the whole URL as requested
  std::string path;          // its path, as sent (percent-encoded), "/" at least
  std::string origin;        // the Origin header, verbatim; empty when the request had none
  bool own_origin = false;   // `origin` is the engine's own origin (own_origin())
  std::string content_type;  // the Content-Type header; empty when absent
  std::string body;          // the request body; empty for GET
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one intercepted request, at most once, on the main thread. Destroying it unanswered
// finishes the request with an error.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Response response) = 0;
  // Finishes the request without a response (the page gets a network error).
  virtual void fail(std::string_view why) = 0;
};

enum class Decision { allow, deny };

enum class PermissionKind { camera, microphone, geolocation, notifications, clipboard, other };

// What a view's window looks like now, for the window queries pages may make. Sizes and
// positions in physical pixels.
struct WindowFacts {
  std::string title;
  double scale_factor = 1.0;
  int inner_width = 0, inner_height = 0;
  int outer_width = 0, outer_height = 0;
  int inner_x = 0, inner_y = 0;
  int outer_x = 0, outer_y = 0;
  bool maximized = false, minimized = false, focused = false, decorated = true;
  bool resizable = true, closable = true, visible = true;
  bool dark_theme = false;
};

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void on_request(Request request, std::unique_ptr<Responder> responder) = 0;
  virtual void on_web_message(ViewId /*view*/, std::string_view /*source*/,
                              std::string_view /*json*/) {}
  virtual void on_load_started(ViewId view) = 0;
  virtual void on_document_committed(ViewId view, std::string_view uri) = 0;
  virtual void on_navigation_failed(ViewId view, NavigationFailure failure) = 0;
  virtual Decision decide_navigation(ViewId view, std::string_view uri) = 0;
  virtual Decision decide_new_window(ViewId view, std::string_view uri) = 0;
  virtual Decision decide_permission(ViewId view, PermissionKind kind, std::string_view origin) = 0;
  virtual void on_network_changed(bool /*available*/) {}
  virtual void on_window_closed(ViewId view) = 0;
  virtual void on_engine_failed(std::string text) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void add_document_start_script(std::string script) = 0;
  [[nodiscard]] virtual Result<ViewId> create_window(const WindowConfig& window,
                                                     std::string_view url) = 0;
  virtual void load(ViewId view, std::string_view url) = 0;
  virtual void load_alternate_html(ViewId view, std::string_view html,
                                   std::string_view failed_uri) = 0;
  virtual void evaluate_script(ViewId view, std::string_view script) = 0;
  virtual void deliver(ViewId view, std::string_view global, std::string_view token,
                       std::vector<detail::Delivery> batch) {
    evaluate_script(view, detail::delivery_script(global, token, batch));
  }
  [[nodiscard]] virtual bool deliver_now(ViewId, std::string_view /*token*/,
                                         const detail::Delivery&) {
    return false;
  }
  [[nodiscard]] virtual bool post_message(ViewId, std::string_view /*json*/) { return false; }

  virtual void set_title(ViewId view, std::string_view title) = 0;
  virtual bool show(ViewId view) = 0;
  virtual bool unminimize(ViewId view) = 0;
  virtual bool focus(ViewId view) = 0;
  virtual bool toggle_maximize(ViewId view) = 0;
  [[nodiscard]] virtual std::optional<WindowFacts> facts(ViewId view) const = 0;
  virtual void close(ViewId view) = 0;
  virtual void clear_browsing_data(ViewId view) = 0;
  virtual void clear_browsing_data_then(ViewId view, std::function<void(bool cleared)> done) {
    clear_browsing_data(view);
    if (done) done(true);
  }

  virtual void run() = 0;
  virtual void quit() = 0;

  [[nodiscard]] virtual bool network_available() const { return true; }
  [[nodiscard]] virtual std::string own_origin() const = 0;
  [[nodiscard]] virtual std::string call_endpoint() const = 0;
  [[nodiscard]] virtual bool calls_by_message() const { return false; }
};

// The engine of this platform, with its browsing profile, proxy and trusted certificates from
// `config`; `events` outlives it. Fails with the reason (no display, no runtime ...).
[[nodiscard]] Result<std::unique_ptr<Engine>> make_engine(const Config& config,
                                                          EngineEvents& events);

}  // namespace shell::engine
