// The web engine on Windows: top-level Win32 windows hosting WebView2 views (webview2_host.*),
// the own origin served through web-resource interception, calls carried as web messages.
// Everything that decides lives in the portable core (../core.cpp); this file only drives the
// windows and the runtime and reports what they see.
//
// A window exists (title, size, icon) as soon as create_window returns; its web view is made when
// the message loop starts (run), so that whatever the program asks for between the two, such as
// clearing the browsing data after a version change, is done before the first page loads.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "../engine.h"
#include "../navigation_book.h"
#include "base/win32_text.h"
#include "main_loop.h"
#include "shell/main_thread.h"
#include "webview2_host.h"

namespace shell::engine {
namespace {

using win32::WebViewHost;

constexpr wchar_t kWindowClass[] = L"ShellWindow";
// The application icon in the program's resources (IDI_APPLICATION's number).
constexpr WORD kIconResource = 32512;
constexpr UINT_PTR kNavigationTimer = 1;
// Removing the profile's folder by hand (runtimes without the clearing call): the runtime's
// browser processes, ours just closed or a previous instance's winding down after an update, may
// hold it for a while. Tried again at this interval, for at most this long.
constexpr UINT_PTR kProfileTimer = 2;
constexpr UINT kProfileRetryMs = 200;
constexpr std::chrono::milliseconds kProfileRemovalLimit{15000};

// The program has no console: what ends it is also shown in a message box under its name.
void tell_the_user(const std::string& caption, const std::string& text) {
  const std::wstring title = base::win::to_wide(caption);
  const std::wstring body = base::win::to_wide(text);
  MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool remote(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

// The path of an absolute URL as sent (still percent-encoded), "/" at least.
std::string path_of(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return "/";
  const auto slash = uri.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = uri.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? "/" : std::string(path);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return status < 400 ? "OK" : "Internal Server Error";
  }
}

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::camera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return PermissionKind::geolocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return PermissionKind::notifications;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return PermissionKind::clipboard;
    default:
      return PermissionKind::other;
  }
}

// The origin ("scheme://host[:port]") of an absolute URL.
std::string origin_of(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, uri.find_first_of("/?#", scheme + 3)));
}

// Answers one intercepted request through the host's responder (a deferral when it comes later).
// Dropped unanswered, the host's responder answers 500, so the page's fetch never hangs.
class RequestAnswer final : public Responder {
 public:
  explicit RequestAnswer(std::shared_ptr<win32::Responder> responder)
      : responder_(std::move(responder)) {}

  void respond(Response r) override {
    win32::WebResponse answer{r.status, reason_phrase(r.status), {}, std::move(r.body)};
    if (!r.content_type.empty()) answer.headers.emplace_back("Content-Type", r.content_type);
    for (auto& header : r.headers) answer.headers.push_back(std::move(header));
    responder_->respond(std::move(answer));
  }

  // The runtime has no way to fail a request with a network error: an error status stands in.
  void fail(std::string_view why) override {
    const int status = why.starts_with("not found") ? 404 : 500;
    responder_->respond(
        {status,
         reason_phrase(status),
         {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
         std::string(why)});
  }

 private:
  std::shared_ptr<win32::Responder> responder_;
};

class WebView2Engine;

// One window with its view.
struct WindowHost {
  WebView2Engine* engine = nullptr;
  ViewId id = 0;
  WindowConfig config;
  HWND window = nullptr;
  std::unique_ptr<WebViewHost> view;  // made when the loop starts
  std::string url;                    // what the view loads first
  NavigationBook navigations;         // the top-level navigations under way, by id
};

class WebView2Engine final : public Engine {
 public:
  WebView2Engine(const Config& config, EngineEvents& events, win32::WebView2Loader loader,
                 std::filesystem::path profile)
      : config_(config),
        events_(events),
        loader_(std::move(loader)),
        profile_(std::move(profile)),
        own_origin_("https://" + config.scheme + ".localhost") {}

  ~WebView2Engine() override {
    for (auto& [id, h] : windows_) {
      if (h->window != nullptr) DestroyWindow(h->window);
    }
  }

  void add_document_start_script(std::string script) override {
    if (!scripts_.empty()) scripts_ += "\n;\n";
    scripts_ += script;
  }

  Result<ViewId> create_window(const WindowConfig& config, std::string_view url) override;

  void load(ViewId id, std::string_view url) override {
    WindowHost* h = host(id);
    if (h == nullptr) return;
    if (!h->view) {
      h->url = url;
      return;
    }
    if (!reporting_) {
      h->view->navigate(url);
      return;
    }
    // The runtime is still ending the failed navigation: start the new one after it.
    run_on_main_later([this, id, url = std::string(url)] {
      if (WindowHost* later = host(id); later != nullptr && later->view) later->view->navigate(url);
    });
  }

  // The runtime keeps no failed address for a page given as text: `failed` is not kept.
  void load_alternate_html(ViewId id, std::string_view html, std::string_view) override {
    WindowHost* h = host(id);
    if (h == nullptr || !h->view) return;
    if (!reporting_) {
      h->view->navigate_to_string(html);
      return;
    }
    run_on_main_later([this, id, html = std::string(html)] {
      if (WindowHost* later = host(id); later != nullptr && later->view)
        later->view->navigate_to_string(html);
    });
  }

  // Channel messages take this road too: one script per batch, in the order given.
  void evaluate_script(ViewId id, std::string_view script) override {
    if (WindowHost* h = host(id); h != nullptr && h->view) (void)h->view->execute_script(script);
  }

  void set_title(ViewId id, std::string_view title) override {
    if (WindowHost* h = host(id)) SetWindowTextW(h->window, base::win::to_wide(title).c_str());
  }
  bool show(ViewId id) override {
    WindowHost* h = host(id);
    if (h == nullptr) return false;
    ShowWindow(h->window, SW_SHOW);
    if (h->view) h->view->focus();  // the keyboard goes to the page, not the frame around it
    return true;
  }
  bool unminimize(ViewId id) override {
    WindowHost* h = host(id);
    if (h == nullptr) return false;
    if (IsIconic(h->window)) ShowWindow(h->window, SW_RESTORE);
    return true;
  }
  bool focus(ViewId id) override {
    WindowHost* h = host(id);
    if (h == nullptr) return false;
    SetForegroundWindow(h->window);
    SetFocus(h->window);
    if (h->view) h->view->focus();
    return true;
  }
  bool toggle_maximize(ViewId id) override {
    WindowHost* h = host(id);
    if (h == nullptr) return false;
    ShowWindow(h->window, IsZoomed(h->window) ? SW_RESTORE : SW_MAXIMIZE);
    return true;
  }
  std::optional<WindowFacts> facts(ViewId id) const override;
  void close(ViewId id) override {
    if (WindowHost* h = host(id)) DestroyWindow(h->window);  // WM_DESTROY reports it
  }

  void clear_browsing_data(ViewId id) override { clear_browsing_data_then(id, {}); }

  // Through the runtime's own call where it has one, before the view's first page while the loop
  // starts; else by removing the profile's folder while no view holds it.
  void clear_browsing_data_then(ViewId id, std::function<void(bool cleared)> done) override {
    if (!done) done = [](bool) {};
    WindowHost* h = host(id);
    if (h == nullptr) {
      done(false);
      return;
    }
    if (!h->view) {
      clearing_ = std::move(done);  // run() clears once the view is there
      return;
    }
    // A view that is showing a page keeps it: only the runtime's call can clear under it.
    if (!h->view->clear_browsing_data(done)) done(false);
  }

  void run() override;
  void quit() override {
    quit_ = true;
    if (running_) PostQuitMessage(0);
  }

  std::string own_origin() const override { return own_origin_; }
  // Calls travel as web messages (postMessage → WebMessageReceived), which need no network
  // permission, meet no CORS rule or page CSP, and name their sender by the runtime, not by
  // script: no call endpoint is fetched.
  std::string call_endpoint() const override { return {}; }
  bool calls_by_message() const override { return true; }

  // The window procedure's side.
  LRESULT on_message(WindowHost& h, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  WindowHost* host(ViewId id) const {
    auto it = windows_.find(id);
    return it != windows_.end() && it->second->window != nullptr ? it->second.get() : nullptr;
  }
  void make_view(WindowHost& h);
  void fail(std::string text);
  void navigation_started(WindowHost& h, std::uint64_t navigation, std::string_view uri);
  void content_loading(WindowHost& h, std::uint64_t navigation, bool error_page);
  void navigation_completed(WindowHost& h, std::uint64_t navigation, bool success, int status,
                            int http_status);
  void view_ready(WindowHost& h);
  void show_first_page(WindowHost& h);
  void finish_clearing(bool cleared);
  void remove_profile_then_make_view(ViewId id);
  void on_request(WindowHost& h, win32::WebRequest request,
                  std::shared_ptr<win32::Responder> responder);

  const Config& config_;
  EngineEvents& events_;
  win32::WebView2Loader loader_;
  const std::filesystem::path profile_;
  const std::string own_origin_;
  std::string scripts_;
  std::map<ViewId, std::unique_ptr<WindowHost>> windows_;
  ViewId next_view_ = 1;
  std::unique_ptr<win32::TaskWindow> tasks_;
  bool running_ = false;
  bool quit_ = false;
  bool views_made_ = false;
  // A clearing asked for before the views were made, and when its removal of the folder began.
  std::function<void(bool cleared)> clearing_;
  std::optional<std::chrono::steady_clock::time_point> removing_since_;
  bool reporting_ = false;  // a navigation failure is being reported to the core
};

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* made = static_cast<WindowHost*>(create->lpCreateParams);
    made->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made));
  }
  auto* h = reinterpret_cast<WindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // After WM_DESTROY the host no longer answers for the window.
  if (h == nullptr || h->window != window) return DefWindowProcW(window, message, wparam, lparam);
  return h->engine->on_message(*h, message, wparam, lparam);
}

DWORD window_style(const WindowConfig& config) {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

// The outer size of a window whose client area is `width` x `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

Result<ViewId> WebView2Engine::create_window(const WindowConfig& config, std::string_view url) {
  static const ATOM registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.style = CS_HREDRAW | CS_VREDRAW;
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hIcon = LoadIconW(cls.hInstance, MAKEINTRESOURCEW(kIconResource));
    if (cls.hIcon == nullptr) cls.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    cls.hIconSm = cls.hIcon;
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    cls.lpszClassName = kWindowClass;
    return RegisterClassExW(&cls);
  }();
  if (registered == 0)
    return base::fail("the window could not be made: RegisterClassExW failed (error " +
                      std::to_string(GetLastError()) + ")");

  const ViewId id = next_view_++;
  auto owned = std::make_unique<WindowHost>();
  WindowHost* h = owned.get();
  h->engine = this;
  h->id = id;
  h->config = config;
  h->url = url;
  windows_.emplace(id, std::move(owned));

  const DWORD style = window_style(config);
  const SIZE size = outer_size(config.width, config.height, style, GetDpiForSystem());
  const std::wstring title = base::win::to_wide(config.title);
  HWND window = CreateWindowExW(0, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                size.cx, size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), h);
  if (window == nullptr) {
    const DWORD error = GetLastError();
    windows_.erase(id);
    return base::fail("the window could not be made: CreateWindowExW failed (error " +
                      std::to_string(error) + ")");
  }
  h->window = window;
  // On a monitor scaled differently from the system's primary one, size for that monitor.
  if (const UINT dpi = GetDpiForWindow(window); dpi != GetDpiForSystem()) {
    const SIZE scaled = outer_size(config.width, config.height, style, dpi);
    SetWindowPos(window, nullptr, 0, 0, scaled.cx, scaled.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  if (views_made_) make_view(*h);  // a window made while the loop runs gets its view at once
  return id;
}

void WebView2Engine::make_view(WindowHost& h) {
  const ViewId id = h.id;
  win32::WebViewOptions options;
  options.user_data = profile_;
  options.filters = {base::win::to_wide(own_origin_ + "/*")};
  options.document_script = base::win::to_wide(scripts_);

  win32::WebViewEvents events;
  events.request = [this, id](win32::WebRequest request,
                              std::shared_ptr<win32::Responder> responder) {
    if (WindowHost* w = host(id)) on_request(*w, std::move(request), std::move(responder));
  };
  events.allow_navigation = [this, id](std::string_view uri) {
    return events_.decide_navigation(id, uri) == Decision::allow;
  };
  events.navigation_starting = [this, id](std::uint64_t navigation, std::string_view uri, bool) {
    if (WindowHost* w = host(id)) navigation_started(*w, navigation, uri);
  };
  events.content_loading = [this, id](std::uint64_t navigation, bool error_page) {
    if (WindowHost* w = host(id)) content_loading(*w, navigation, error_page);
  };
  events.navigation_completed = [this, id](std::uint64_t navigation, bool success, int status,
                                           int http_status) {
    if (WindowHost* w = host(id))
      navigation_completed(*w, navigation, success, status, http_status);
  };
  events.allow_new_window = [this, id](std::string_view uri) {
    return events_.decide_new_window(id, uri) == Decision::allow;
  };
  events.allow_permission = [this, id](COREWEBVIEW2_PERMISSION_KIND kind, std::string_view uri) {
    return events_.decide_permission(id, permission_kind(kind), origin_of(uri)) == Decision::allow;
  };
  // Raised inside a runtime event, which must not run a nested message loop (the message box):
  // the failure is handled once the event is over.
  events.failed = [this](std::string text) {
    run_on_main_later([this, text = std::move(text)]() mutable { fail(std::move(text)); });
  };
  events.web_message = [this, id](std::string_view source, std::string_view json) {
    if (host(id) != nullptr) events_.on_web_message(id, source, json);
  };
  // The window keeps its configured title and closes only as a window does (its close box, the
  // tray, the program): what the page asks for here is not followed.

  auto made = WebViewHost::create(loader_, h.window, std::move(options), std::move(events));
  WindowHost* after = host(id);
  if (!made) {
    if (!quit_ && after != nullptr) fail(made.error());
    return;
  }
  if (after == nullptr) return;  // the window went while the view was being made
  after->view = std::move(*made);
  view_ready(*after);
}

// The first page loads once a clearing asked for before has finished.
void WebView2Engine::view_ready(WindowHost& h) {
  if (!clearing_) {
    show_first_page(h);
    return;
  }
  const ViewId id = h.id;
  const bool asked = h.view->clear_browsing_data([this, id](bool cleared) {
    finish_clearing(cleared);
    if (WindowHost* w = host(id); w != nullptr && w->view) show_first_page(*w);
  });
  if (asked) return;
  // The runtime predates the call: the view lets go of the profile, whose folder then goes.
  h.view.reset();
  remove_profile_then_make_view(id);
}

// The window may have been shown (and activated) before its view existed: the keyboard goes to
// the page.
void WebView2Engine::show_first_page(WindowHost& h) {
  h.view->navigate(h.url);
  if (IsWindowVisible(h.window)) h.view->focus();
}

void WebView2Engine::finish_clearing(bool cleared) {
  removing_since_.reset();
  if (auto done = std::exchange(clearing_, nullptr)) done(cleared);
}

// Removes the profile's folder, trying again while something still holds it, up to the limit;
// then makes the view (anew). Only a folder that is really gone counts as cleared.
void WebView2Engine::remove_profile_then_make_view(ViewId id) {
  WindowHost* h = host(id);
  if (h == nullptr || quit_) {
    finish_clearing(false);
    return;
  }
  if (!removing_since_) removing_since_ = std::chrono::steady_clock::now();
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
  const bool gone = !std::filesystem::exists(profile_, ec) && !ec;
  if (!gone && std::chrono::steady_clock::now() - *removing_since_ < kProfileRemovalLimit) {
    SetTimer(h->window, kProfileTimer, kProfileRetryMs,
             [](HWND window, UINT, UINT_PTR timer, DWORD) {
               KillTimer(window, timer);
               auto* w = reinterpret_cast<WindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
               if (w != nullptr && w->window == window)
                 w->engine->remove_profile_then_make_view(w->id);
             });
    return;
  }
  finish_clearing(gone);
  make_view(*h);
}

void WebView2Engine::fail(std::string text) {
  if (quit_) return;
  tell_the_user(config_.info.name, text);
  events_.on_engine_failed(std::move(text));
}

void WebView2Engine::run() {
  if (quit_) return;
  running_ = true;
  tasks_ = std::make_unique<win32::TaskWindow>();
  views_made_ = true;
  // The views' ids first: a window closed while another view is being made leaves the map.
  std::vector<ViewId> ids;
  for (const auto& [id, h] : windows_) ids.push_back(id);
  for (ViewId id : ids) {
    if (quit_) break;
    if (WindowHost* h = host(id)) make_view(*h);
  }
  MSG msg;
  while (!quit_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (msg.hwnd == nullptr && msg.message == win32::kRunTasks) {
      win32::run_pending_tasks();
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  running_ = false;
  tasks_.reset();
}

void WebView2Engine::on_request(WindowHost& h, win32::WebRequest web,
                                std::shared_ptr<win32::Responder> responder) {
  Request r;
  r.kind = RequestKind::own_origin;  // the only filter is the own origin's
  r.view = h.id;
  r.method = web.method;
  r.uri = web.uri;
  r.path = path_of(web.uri);
  events_.on_request(std::move(r), std::make_unique<RequestAnswer>(std::move(responder)));
}

// A navigation starts, or goes on at a redirect's next hop (the same id): the document shown
// stays until another one arrives (content_loading). A navigation may never bring one (a
// download, a cancelled or failed one): the page keeps its calls and channels.
void WebView2Engine::navigation_started(WindowHost& h, std::uint64_t navigation,
                                        std::string_view uri) {
  if (!h.navigations.started(navigation, uri)) return;  // a redirect hop
  KillTimer(h.window, kNavigationTimer);
  const auto timeout = config_.navigation_timeout;
  if (remote(uri) && timeout.count() > 0)
    SetTimer(h.window, kNavigationTimer, static_cast<UINT>(timeout.count()), nullptr);
}

void WebView2Engine::content_loading(WindowHost& h, std::uint64_t navigation, bool error_page) {
  const auto uri = h.navigations.content_loading(navigation, error_page);
  if (!uri) return;
  // An answer arrived: no time-out stops this page any more.
  if (!h.navigations.awaiting_answer()) KillTimer(h.window, kNavigationTimer);
  const ViewId id = h.id;
  events_.on_load_started(id);
  if (host(id) != nullptr) events_.on_document_committed(id, *uri);
}

void WebView2Engine::navigation_completed(WindowHost& h, std::uint64_t navigation, bool success,
                                          int status, int http_status) {
  auto end = h.navigations.completed(navigation, success, status, http_status);
  if (!end) return;  // replaced by a newer navigation, which reports for itself
  KillTimer(h.window, kNavigationTimer);
  if (!remote(end->uri)) return;
  auto failure = navigation_failure(*end, config_.navigation_timeout);
  if (!failure) return;
  reporting_ = true;
  events_.on_navigation_failed(h.id, std::move(*failure));
  reporting_ = false;
}

LRESULT WebView2Engine::on_message(WindowHost& h, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (h.view) h.view->fit(h.window);
      return 0;
    case WM_GETMINMAXINFO: {
      if (h.config.min_width <= 0 && h.config.min_height <= 0) break;
      const SIZE least = outer_size(h.config.min_width, h.config.min_height,
                                    static_cast<DWORD>(GetWindowLongPtrW(h.window, GWL_STYLE)),
                                    GetDpiForWindow(h.window));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      if (h.config.min_width > 0) info->ptMinTrackSize.x = least.cx;
      if (h.config.min_height > 0) info->ptMinTrackSize.y = least.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // Per-monitor DPI awareness: take the size the system suggests for the new scale.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(h.window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_TIMER:
      if (wparam != kNavigationTimer) break;
      KillTimer(h.window, kNavigationTimer);
      if (h.view && h.navigations.awaiting_answer()) {
        h.navigations.timed_out();
        h.view->stop();  // the navigation completes, cancelled
      }
      return 0;
    case WM_ACTIVATE:
      // Activated (Alt+Tab, a click on the frame, "Show Window"): the keyboard goes to the page.
      if (LOWORD(wparam) == WA_INACTIVE || !h.view) break;
      h.view->focus();
      return 0;
    case WM_SETFOCUS:
      if (h.view) h.view->focus();
      return 0;
    case WM_MOVE:
      if (h.view) h.view->moved();
      return 0;
    case WM_DESTROY: {
      KillTimer(h.window, kNavigationTimer);
      h.window = nullptr;
      h.view.reset();
      const ViewId id = h.id;
      events_.on_window_closed(id);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(h.window, message, wparam, lparam);
}

std::optional<WindowFacts> WebView2Engine::facts(ViewId id) const {
  WindowHost* h = host(id);
  if (h == nullptr) return std::nullopt;
  HWND w = h->window;
  WindowFacts f;
  const int length = GetWindowTextLengthW(w);
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(w, title.data(), length + 1);
  title.resize(static_cast<std::size_t>(length));
  f.title = base::win::to_utf8(title);
  f.scale_factor = static_cast<double>(GetDpiForWindow(w)) / USER_DEFAULT_SCREEN_DPI;
  RECT client{}, outer{};
  GetClientRect(w, &client);
  GetWindowRect(w, &outer);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  f.inner_width = client.right - client.left;
  f.inner_height = client.bottom - client.top;
  f.outer_width = outer.right - outer.left;
  f.outer_height = outer.bottom - outer.top;
  f.inner_x = origin.x;
  f.inner_y = origin.y;
  f.outer_x = outer.left;
  f.outer_y = outer.top;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
  f.maximized = IsZoomed(w) != FALSE;
  f.minimized = IsIconic(w) != FALSE;
  f.focused = GetForegroundWindow() == w;
  f.decorated = (style & WS_CAPTION) != 0;
  f.resizable = (style & WS_THICKFRAME) != 0;
  f.closable = (style & WS_SYSMENU) != 0;
  f.visible = IsWindowVisible(w) != FALSE;
  return f;
}

}  // namespace

Result<std::unique_ptr<Engine>> make_engine(const Config& config, EngineEvents& events) {
  // The apartment stays for the life of the process: the UI thread is the web view's.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment))
    return base::fail("CoInitializeEx failed: " + base::win::error_text(apartment));
  auto loader = win32::WebView2Loader::load(win32::program_folder());
  if (!loader) {
    tell_the_user(config.info.name, loader.error());
    return std::unexpected(loader.error());
  }
  if (auto version = loader->browser_version(); !version) {
    tell_the_user(config.info.name, version.error());
    return std::unexpected(version.error());
  }
  auto profile = win32::profile_folder(config.info.identifier);
  if (!profile) {
    const std::string text = "the local application data folder could not be found";
    tell_the_user(config.info.name, text);
    return base::fail(text);
  }
  return std::unique_ptr<Engine>(
      std::make_unique<WebView2Engine>(config, events, std::move(*loader), std::move(*profile)));
}

}  // namespace shell::engine
