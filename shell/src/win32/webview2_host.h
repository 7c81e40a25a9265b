#pragma once
// The WebView2 runtime as the Windows engine: the loader found beside the program, and one web
// view hosted in a window, with the decisions this program makes about it (navigation, new
// windows, permissions, renderer crashes) and the requests it serves itself (own origin, call
// endpoint) handed to its owner. Everything here runs on the UI thread, which must be in a
// single-threaded COM apartment and run a message loop.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/com_object.h"
#include "base/result.h"
#include "webview2.h"

namespace shell::win32 {

using base::Result;
using base::win::callback;
using base::win::ComObject;
using base::win::ComPtr;
using base::win::make_com;

// What a user reads when the runtime cannot be used: every such failure ends with this advice.
inline constexpr std::string_view kInstallRuntime =
    "install the Microsoft Edge WebView2 Runtime and start the program again";
inline constexpr std::string_view kLoaderName = "WebView2Loader.dll";
// What a user reads when the loader the program ships beside itself cannot be used: installing
// the runtime would not help, installing the program again does.
inline constexpr std::string_view kReinstallProgram =
    "the program's files are incomplete: install the program again";

// WebView2Loader.dll, loaded by full path from the program's folder (never from the search
// path), and its two exports.
class WebView2Loader {
 public:
  // Fails with a text that names the file and ends with kReinstallProgram.
  [[nodiscard]] static Result<WebView2Loader> load(const std::filesystem::path& folder);

  // The installed runtime's version. No runtime (ERROR_FILE_NOT_FOUND or no version text) fails
  // with the runtime-missing text.
  [[nodiscard]] Result<std::wstring> browser_version() const;
  HRESULT create_environment(
      const std::filesystem::path& user_data,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

 private:
  struct FreeModule {
    void operator()(HMODULE m) const { FreeLibrary(m); }
  };
  std::shared_ptr<std::remove_pointer_t<HMODULE>> module_;
  CreateCoreWebView2EnvironmentWithOptionsFn create_ = nullptr;
  GetAvailableCoreWebView2BrowserVersionStringFn version_ = nullptr;
};

// The folder of the running program.
[[nodiscard]] std::filesystem::path program_folder();

// The browsing profile of the application `identifier`: "WebView2" in its folder of the user's
// local application data (never beside the program, whose folder may be read-only); nullopt when
// that folder cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> profile_folder(std::string_view identifier);

// One request the view asked the program to answer (own origin or call endpoint).
struct WebRequest {
  std::string uri;
  std::string method;
  // The request's header of that name; nullopt when the request has none.
  std::function<std::optional<std::string>(std::string_view name)> header;
  std::string body;
};

struct WebResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
};

// Answers one request once, now or later. An answer given after the handler returned completes
// the request's deferral; a responder dropped unanswered answers 500 so no request hangs.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(WebResponse response) = 0;
  virtual bool answered() const = 0;
};

struct WebViewEvents {
  // A request matching one of the filters. May answer at once or keep the responder.
  std::function<void(WebRequest, std::shared_ptr<Responder>)> request;
  // Whether the main frame may navigate to `uri`; unset: every navigation goes ahead.
  std::function<bool(std::string_view uri)> allow_navigation;
  // A top-level navigation `id` starts, or (`redirected`) goes on at the next hop of a redirect,
  // after it was allowed. The document shown stays until content_loading.
  std::function<void(std::uint64_t id, std::string_view uri, bool redirected)> navigation_starting;
  // A document arrives for navigation `id` (`error_page`: the runtime's own): the document that
  // was shown is gone. Not raised for a navigation that turns into a download.
  std::function<void(std::uint64_t id, bool error_page)> content_loading;
  // Whether a page may open a new window (window.open, target=_blank) for `uri`; unset: never.
  // A window allowed here is the runtime's own popup window.
  std::function<bool(std::string_view uri)> allow_new_window;
  // Whether a permission request of `kind` from the page at `uri` is granted; unset: never.
  std::function<bool(COREWEBVIEW2_PERMISSION_KIND kind, std::string_view uri)> allow_permission;
  // Navigation `id` ended (once per id): `success`, or the runtime's web error status, and the
  // HTTP status of its answer (0: none arrived, or the runtime cannot tell).
  std::function<void(std::uint64_t id, bool success, int error_status, int http_status)>
      navigation_completed;
  // The page's title changed.
  std::function<void(std::string_view title)> title_changed;
  // The view cannot go on (its browser process ended, or renderers keep crashing). Raised from
  // inside a runtime event: show nothing modal before leaving it.
  std::function<void(std::string text)> failed;
  // The page asked to close its window (window.close()).
  std::function<void()> close_requested;
  // The top-level document posted a message (window.chrome.webview.postMessage): the address of
  // the document that sent it, as the runtime names it, and the message as JSON text.
  std::function<void(std::string_view source, std::string_view json)> web_message;
};

struct WebViewOptions {
  std::filesystem::path user_data;
  // URI filters (e.g. "https://quorvane.localhost/*") whose requests go to events.request.
  std::vector<std::wstring> filters;
  // Added to every document at creation, before the page's own scripts.
  std::wstring document_script;
};

// How often renderer crashes in a row are answered with a reload before the view gives up.
inline constexpr int kMaxRendererReloads = 3;
// The runtime reports an unresponsive renderer again every few seconds while it stays so. A page
// busy for a while is left alone; one that stays unresponsive for this many reports in a row is
// reloaded, once per episode. Never a reason to give up: the renderer still runs.
inline constexpr int kUnresponsiveReportsBeforeReload = 6;

class WebViewHost {
 public:
  // Creates the environment and a view filling `parent`; waits for both in a message loop.
  [[nodiscard]] static Result<std::unique_ptr<WebViewHost>> create(const WebView2Loader& loader,
                                                                   HWND parent,
                                                                   WebViewOptions options,
                                                                   WebViewEvents events);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void navigate(std::string_view url);
  // Shows `html` as the page (an error page of our own).
  void navigate_to_string(std::string_view html);
  // Stops the navigation under way.
  void stop();
  // Runs a script in the current document, without waiting for it.
  [[nodiscard]] Result<void> execute_script(std::string_view script);
  // Keeps the view filling its window's client area.
  void fit(HWND parent);
  // Posts a JSON value to the current document (window.chrome.webview's message event).
  [[nodiscard]] Result<void> post_json(std::string_view json);
  // Gives the page the keyboard focus (the window was activated, shown or focused).
  void focus();
  // Tells the view that its window moved (popups and tooltips of the page follow it).
  void moved();
  // Asks the runtime to clear every kind of browsing data of the view's profile. `done` learns
  // once whether all of it went, unless the view closes first. False when the runtime has no
  // such call (it predates it): nothing was asked and `done` is not called.
  [[nodiscard]] bool clear_browsing_data(std::function<void(bool cleared)> done);
  ICoreWebView2* view() const { return view_.Get(); }

 private:
  WebViewHost() = default;
  Result<void> attach(ComPtr<ICoreWebView2Environment> environment,
                      ComPtr<ICoreWebView2Controller> controller);
  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  // The renderer did something: an unresponsive episode is over.
  void renderer_alive() { unresponsive_reports_ = 0; }

  WebViewEvents events_;
  WebViewOptions options_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  int renderer_reloads_ = 0;
  int unresponsive_reports_ = 0;  // in the current episode; 0: the renderer answers
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace shell::win32
