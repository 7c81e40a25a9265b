/*
 * Finds and loads the WebView2 loader, builds a web view inside a given parent window and
 * translates the runtime's COM events into the callbacks of WebViewEvents. WebViewHost::create
 * runs the runtime's asynchronous steps as if they were synchronous: it starts one, pumps the
 * thread's messages until the callback has run, then goes on to the next. Environment, controller,
 * document script and event handlers must follow in that order, and the first navigation is left
 * to the caller. Intercepted requests are answered through a DeferredResponder, which may outlive
 * the view. Responders and the clearing callback therefore share the host's alive_ flag and check
 * it before acting.
 */
#include "webview2_host.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <memory>

#include "base/win32_text.h"

namespace shell::win32 {
namespace {

using base::win::error_text;
using base::win::to_utf8;
using base::win::to_wide;

struct TaskMemFree {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
using TaskString = std::unique_ptr<wchar_t, TaskMemFree>;

// Reads an [out] string the runtime allocated, and frees it.
template <class Getter>
std::optional<std::string> take_string(Getter get) {
  LPWSTR raw = nullptr;
  const HRESULT status = get(&raw);
  // Ownership is taken before the status is looked at, so the string is freed on every return
  // below. A getter that fails without writing leaves the initial null, which needs no freeing.
  TaskString owned(raw);
  if (FAILED(status) || raw == nullptr) return std::nullopt;
  return to_utf8(raw);
}

// Reads from the stream's current position to its end; a null stream gives an empty string. A body
// of 40000 bytes arrives as 16384, 16384 and 7232. A read error ends the loop and returns what was
// gathered up to then, with no sign of the failure.
std::string read_stream(IStream* stream) {
  std::string data;
  if (stream == nullptr) return data;
  char buffer[16384];
  for (;;) {
    ULONG got = 0;
    const HRESULT status = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(status) || got == 0) break;
    data.append(buffer, got);
    // S_FALSE means fewer bytes than asked for were left. The check follows the append because
    // that last short piece still belongs to the data.
    if (status == S_FALSE) break;
  }
  return data;
}

// Runs the thread's message loop until `done` says so. A WM_QUIT seen meanwhile is posted again
// for the caller's loop and ends the wait.
bool pump_until(const std::function<bool()>& done) {
  MSG msg;
  // The condition is tested before each blocking GetMessageW, so an already finished step returns
  // at once. It is tested again only after a message has been dispatched, so it must be something
  // that a dispatched message makes true.
  while (!done()) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // GetMessageW has taken WM_QUIT off the queue. Without posting it again, with its exit code,
      // the outer loop would never see it and the program would keep running.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    if (got == -1) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

std::string runtime_failure(std::string_view what, HRESULT status) {
  return std::string(what) + ": " + error_text(status) + "; " + std::string(kInstallRuntime);
}

// Carries one intercepted request from the event to its answer. An answer given inside the event
// handler is put straight into the event arguments; a later one needs the deferral that defer()
// takes, which keeps the request open in between. The first answer wins.
class DeferredResponder final : public Responder {
 public:
  DeferredResponder(ComPtr<ICoreWebView2Environment> environment,
                    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args,
                    std::shared_ptr<bool> alive)
      : environment_(std::move(environment)), args_(std::move(args)), alive_(std::move(alive)) {}
  ~DeferredResponder() override {
    // Reached when the last owner lets go without answering. Going through respond() also
    // completes the deferral, if one was taken.
    if (!answered_) respond({500, "Internal Server Error", {}, {}});
  }

  // Called when the event handler returns: from then on an answer completes a deferral.
  void defer() {
    // An answer already given may have released args_, so this test must come before its use.
    if (answered_ || !*alive_) return;
    args_->GetDeferral(&deferral_);
  }

  void respond(WebResponse response) override {
    if (answered_) return;
    // Set before any other work, so that a second call, or the destructor's, changes nothing even
    // when this answer is dropped or cannot be built.
    answered_ = true;
    if (!*alive_) return;  // the view is gone: nobody waits for this answer
    ComPtr<IStream> content;
    if (!response.body.empty()) {
      // SHCreateMemStream copies the bytes and returns a reference that Attach takes over without
      // adding another. An empty body leaves the content null.
      content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                       static_cast<UINT>(response.body.size())));
    }
    // The runtime takes the headers as one text, separated by CRLF with none after the last:
    // Content-Type and Cache-Control become "Content-Type: text/plain\r\nCache-Control: no-store".
    std::string headers;
    for (const auto& [name, value] : response.headers) {
      if (!headers.empty()) headers += "\r\n";
      headers += name + ": " + value;
    }
    ComPtr<ICoreWebView2WebResourceResponse> made;
    const std::wstring reason = to_wide(response.reason);
    const std::wstring header_text = to_wide(headers);
    if (SUCCEEDED(environment_->CreateWebResourceResponse(
            content.Get(), response.status, reason.c_str(), header_text.c_str(), &made))) {
      args_->put_Response(made.Get());
    }
    // The response must be in the arguments before this call, because completing the deferral lets
    // the runtime go on with them. It also runs when no response could be made, so the request is
    // not left pending. Inside the event handler there is no deferral yet, and the handler's
    // return does the same.
    if (deferral_) deferral_->Complete();
    deferral_.Reset();
    args_.Reset();
  }
  bool answered() const override { return answered_; }

 private:
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args_;
  ComPtr<ICoreWebView2Deferral> deferral_;
  // Shared with the WebViewHost, whose destructor sets it to false. A responder kept by the
  // program after that still exists, but no longer touches the runtime's objects.
  std::shared_ptr<bool> alive_;
  bool answered_ = false;
};

}  // namespace

std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer's size means the path was cut off, so only a smaller one is
    // complete. The buffer then doubles: 260, 520, 1040 characters and so on. A failed call
    // returns 0, which ends the loop with an empty path.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

std::optional<std::filesystem::path> profile_folder(std::string_view identifier) {
  PWSTR raw = nullptr;
  const HRESULT status =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  TaskString owned(raw);
  // An empty identifier is refused because the path would shrink to the "WebView2" folder directly
  // under the local application data. The engine may delete this folder as a whole, so it must
  // belong to one program.
  if (FAILED(status) || raw == nullptr || raw[0] == L'\0' || identifier.empty())
    return std::nullopt;
  return std::filesystem::path(raw) / to_wide(identifier) / L"WebView2";
}

// ---- loader

Result<WebView2Loader> WebView2Loader::load(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kLoaderName;
  // A full path, and no search of other folders for the loader's own dependencies beyond the
  // system's: a DLL of that name elsewhere is never picked up.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return base::fail("the web view loader " + to_utf8(file.wstring()) +
                      " could not be loaded: " + error_text(HRESULT_FROM_WIN32(GetLastError())) +
                      "; " + std::string(kReinstallProgram));
  }
  WebView2Loader loader;
  // The module is handed over before the exports are looked up, so the error return below releases
  // it with the loader. The two function pointers are valid only while the module stays loaded.
  loader.module_.reset(module, FreeModule{});
  loader.create_ = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
  loader.version_ = reinterpret_cast<GetAvailableCoreWebView2BrowserVersionStringFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kBrowserVersionExport)));
  if (loader.create_ == nullptr || loader.version_ == nullptr) {
    return base::fail("the web view loader " + to_utf8(file.wstring()) + " lacks its exports; " +
                      std::string(kReinstallProgram));
  }
  return loader;
}

Result<std::wstring> WebView2Loader::browser_version() const {
  LPWSTR raw = nullptr;
  // The null folder asks for the installed runtime rather than one shipped with the program. A
  // missing runtime can show up as a failed status or as success with no version text, so both are
  // checked below.
  const HRESULT status = version_(nullptr, &raw);
  TaskString owned(raw);
  if (FAILED(status))
    return base::fail(runtime_failure("the WebView2 runtime was not found", status));
  if (raw == nullptr || raw[0] == L'\0')
    return base::fail("the WebView2 runtime is not installed; " + std::string(kInstallRuntime));
  return std::wstring(raw);
}

HRESULT WebView2Loader::create_environment(
    const std::filesystem::path& user_data,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  // The first null selects the installed runtime, as in browser_version(), and the second one the
  // default environment options. The result arrives through the handler, which needs the thread's
  // messages to be pumped.
  return create_(nullptr, user_data.c_str(), nullptr, handler);
}

// ---- the view

Result<std::unique_ptr<WebViewHost>> WebViewHost::create(const WebView2Loader& loader, HWND parent,
                                                         WebViewOptions options,
                                                         WebViewEvents events) {
  if (auto version = loader.browser_version(); !version) return std::unexpected(version.error());

  // Lives on the heap, shared with the callbacks: when WM_QUIT ends a wait, create() returns while
  // a callback may still be outstanding, and that callback must not write into a dead stack frame.
  struct Wait {
    bool done = false;
    HRESULT status = S_OK;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
  };
  auto wait = std::make_shared<Wait>();
  const HRESULT started = loader.create_environment(
      options.user_data,
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [wait](HRESULT status, ICoreWebView2Environment* environment) -> HRESULT {
            wait->status = status;
            // The runtime only lends the pointer for the length of the callback; the ComPtr adds
            // the reference that keeps it afterwards.
            wait->environment = environment;
            wait->done = true;
            return S_OK;
          })
          .Get());
  if (FAILED(started))
    return base::fail(runtime_failure("the web view environment could not be created", started));
  // Pumping also dispatches messages to the program's own windows, so the parent may be closed or
  // the program may quit during this wait. Callers must look their window up again after create(),
  // as the engine's make_view does.
  if (!pump_until([&] { return wait->done; }))
    return base::fail("the program ended before its web view was ready");
  // A success status without an object counts as a failure too. E_POINTER then stands in for the
  // status, so the message does not describe a success.
  if (FAILED(wait->status) || !wait->environment) {
    return base::fail(runtime_failure("the web view environment could not be created",
                                      FAILED(wait->status) ? wait->status : E_POINTER));
  }

  // Without this reset the next pump_until would see the first step's result and return at once,
  // before there is a controller.
  wait->done = false;
  const HRESULT controller_started = wait->environment->CreateCoreWebView2Controller(
      parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                  [wait](HRESULT status, ICoreWebView2Controller* controller) -> HRESULT {
                    wait->status = status;
                    wait->controller = controller;
                    wait->done = true;
                    return S_OK;
                  })
                  .Get());
  if (FAILED(controller_started))
    return base::fail(runtime_failure("the web view could not be created", controller_started));
  if (!pump_until([&] { return wait->done; }))
    return base::fail("the program ended before its web view was ready");
  if (FAILED(wait->status) || !wait->controller) {
    return base::fail(runtime_failure("the web view could not be created",
                                      FAILED(wait->status) ? wait->status : E_POINTER));
  }

  std::unique_ptr<WebViewHost> host(new WebViewHost());
  // Both must be in place before attach(), which reads the script and filters from options_ and
  // registers handlers that call into events_.
  host->events_ = std::move(events);
  host->options_ = std::move(options);
  if (auto ok = host->attach(std::move(wait->environment), std::move(wait->controller)); !ok)
    return std::unexpected(ok.error());
  // Size changes during the waits above found no view to resize, so the view takes the parent's
  // present size here.
  host->fit(parent);
  return host;
}

Result<void> WebViewHost::attach(ComPtr<ICoreWebView2Environment> environment,
                                 ComPtr<ICoreWebView2Controller> controller) {
  // Stored before anything can fail: when attach() returns an error, create() drops the host and
  // its destructor closes the controller.
  environment_ = std::move(environment);
  controller_ = std::move(controller);
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_)
    return base::fail("the web view could not be created: no view in its controller");

  // Changed before the first navigation, since a change to the settings takes effect with the next
  // document loaded, not the present one.
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);  // channel messages arrive as web messages
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
  }

  // The bridge must be in place before the first page loads: wait until the view has it.
  auto added = std::make_shared<std::optional<HRESULT>>();
  const HRESULT adding = view_->AddScriptToExecuteOnDocumentCreated(
      options_.document_script.c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([added](
                                                                                     HRESULT status,
                                                                                     LPCWSTR) {
        *added = status;
        return S_OK;
      }).Get());
  // The order of the tests matters. A call refused at once gets no callback to wait for, and the
  // stored status may be read only after a successful wait. If the wait was broken off, there is
  // no status and the message uses E_ABORT.
  if (FAILED(adding) || !pump_until([&] { return added->has_value(); }) || FAILED(**added))
    return base::fail("the page bridge could not be added to the web view: " +
                      error_text(FAILED(adding) ? adding : added->value_or(E_ABORT)));
  for (const auto& filter : options_.filters)
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  // One token is overwritten by each registration below, because no handler is removed singly:
  // they go together when the controller closes. The handlers hold a plain `this`, so the
  // controller must not outlive the host unclosed.
  EventRegistrationToken token{};
  view_->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return on_resource(args);
          })
          .Get(),
      &token);
  // Every hop of a redirect asks again (same id, IsRedirected): a refused address stays refused
  // wherever a redirect leads.
  view_->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            // An address that cannot be read becomes the empty string and is still put to
            // allow_navigation, which decides about it like any other.
            const std::string uri =
                take_string([&](LPWSTR* out) { return args->get_Uri(out); }).value_or("");
            // With no callback set, navigation goes ahead, unlike new windows and permissions,
            // which are refused then. A cancelled navigation returns before navigation_starting is
            // called, so the engine starts no time-out for it.
            if (events_.allow_navigation && !events_.allow_navigation(uri)) {
              args->put_Cancel(TRUE);
              return S_OK;
            }
            UINT64 id = 0;
            args->get_NavigationId(&id);
            BOOL redirected = FALSE;
            if (FAILED(args->get_IsRedirected(&redirected))) redirected = FALSE;
            if (events_.navigation_starting)
              events_.navigation_starting(id, uri, redirected != FALSE);
            return S_OK;
          })
          .Get(),
      &token);
  view_->add_ContentLoading(callback<ICoreWebView2ContentLoadingEventHandler>(
                                [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                                  renderer_alive();
                                  BOOL error_page = FALSE;
                                  if (FAILED(args->get_IsErrorPage(&error_page)))
                                    error_page = FALSE;
                                  // The same id as in NavigationStarting, by which the engine
                                  // finds the address of the document that now arrives.
                                  UINT64 id = 0;
                                  args->get_NavigationId(&id);
                                  if (events_.content_loading)
                                    events_.content_loading(id, error_page != FALSE);
                                  return S_OK;
                                })
                                .Get(),
                            &token);
  view_->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            if (FAILED(args->get_IsSuccess(&success))) success = FALSE;
            // The reload limit in on_process_failed thus counts the renderer exits since the last
            // page that loaded successfully.
            if (success) renderer_reloads_ = 0;
            COREWEBVIEW2_WEB_ERROR_STATUS status{};
            if (!success) args->get_WebErrorStatus(&status);
            UINT64 id = 0;
            args->get_NavigationId(&id);
            // The HTTP answer's status, where the runtime tells it.
            int http_status = 0;
            // The HTTP status is on a later version of the event arguments. Where the runtime
            // lacks that interface, or reading it fails, 0 is reported, meaning no status is
            // known.
            ComPtr<ICoreWebView2NavigationCompletedEventArgs2> second;
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&second))) && second &&
                FAILED(second->get_HttpStatusCode(&http_status)))
              http_status = 0;
            if (events_.navigation_completed)
              events_.navigation_completed(id, success != FALSE, static_cast<int>(status),
                                           http_status);
            return S_OK;
          })
          .Get(),
      &token);
  view_->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // A missing callback counts as a refusal. For an allowed address Handled stays unset,
            // and the runtime opens a window of its own that this host does not manage.
            const std::string uri =
                take_string([&](LPWSTR* out) { return args->get_Uri(out); }).value_or("");
            // Handled without a new view given: nothing opens.
            if (!events_.allow_new_window || !events_.allow_new_window(uri))
              args->put_Handled(TRUE);
            return S_OK;
          })
          .Get(),
      &token);
  view_->add_PermissionRequested(
      callback<ICoreWebView2PermissionRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            args->get_PermissionKind(&kind);
            const std::string uri =
                take_string([&](LPWSTR* out) { return args->get_Uri(out); }).value_or("");
            // Permission needs both a callback and its consent. The state is then set in either
            // case, because the default state would make the runtime ask the user itself.
            const bool granted = events_.allow_permission && events_.allow_permission(kind, uri);
            args->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                    : COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .Get(),
      &token);
  view_->add_ProcessFailed(callback<ICoreWebView2ProcessFailedEventHandler>(
                               [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                 return on_process_failed(args);
                               })
                               .Get(),
                           &token);
  view_->add_DocumentTitleChanged(
      callback<ICoreWebView2DocumentTitleChangedEventHandler>([this](ICoreWebView2* sender,
                                                                     IUnknown*) {
        renderer_alive();
        auto title = take_string([&](LPWSTR* out) { return sender->get_DocumentTitle(out); });
        if (title && events_.title_changed) events_.title_changed(*title);
        return S_OK;
      }).Get(),
      &token);
  view_->add_WindowCloseRequested(
      callback<ICoreWebView2WindowCloseRequestedEventHandler>([this](ICoreWebView2*, IUnknown*) {
        if (events_.close_requested) events_.close_requested();
        return S_OK;
      }).Get(),
      &token);
  // Calls come this way: only the top-level document's messages reach this event.
  view_->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            renderer_alive();  // a page that posts a message runs
            if (!events_.web_message) return S_OK;
            auto source = take_string([&](LPWSTR* out) { return args->get_Source(out); });
            auto json = take_string([&](LPWSTR* out) { return args->get_WebMessageAsJson(out); });
            // A message is passed on only with its sender's address, which the receiver needs to
            // judge the call. If either text cannot be read, the message is dropped.
            if (source && json) events_.web_message(*source, *json);
            return S_OK;
          })
          .Get(),
      &token);
  controller_->put_IsVisible(TRUE);
  return {};
}

// The flag goes down before the controller closes, so a responder or clearing callback that runs
// from here on finds the view gone and does nothing more.
WebViewHost::~WebViewHost() {
  *alive_ = false;
  if (controller_) controller_->Close();  // releases every handler registered above
}

HRESULT WebViewHost::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  renderer_alive();  // a page that asks for something runs
  ComPtr<ICoreWebView2WebResourceRequest> request;
  // Returning without a response or a deferral leaves the request to the runtime's normal
  // handling.
  if (FAILED(args->get_Request(&request)) || !request) return S_OK;
  WebRequest web;
  web.uri = take_string([&](LPWSTR* out) { return request->get_Uri(out); }).value_or("");
  web.method = take_string([&](LPWSTR* out) { return request->get_Method(out); }).value_or("GET");
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(&headers);
  // Headers are looked up on demand instead of being copied. The function holds its own reference
  // to the collection, so it can be called after this handler returns. Contains is asked first to
  // tell an absent header from one with an empty value.
  web.header = [headers](std::string_view name) -> std::optional<std::string> {
    if (!headers) return std::nullopt;
    const std::wstring wide = to_wide(name);
    BOOL present = FALSE;
    if (FAILED(headers->Contains(wide.c_str(), &present)) || !present) return std::nullopt;
    return take_string([&](LPWSTR* out) { return headers->GetHeader(wide.c_str(), out); });
  };
  ComPtr<IStream> content;
  // The whole body is read into memory before the request is handed on, so the receiver never
  // deals with the stream.
  if (SUCCEEDED(request->get_Content(&content)) && content) web.body = read_stream(content.Get());

  auto responder = std::make_shared<DeferredResponder>(
      environment_, ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args), alive_);
  // The callback shares the responder. If it answers now, defer() below does nothing; if it keeps
  // the responder, defer() holds the request open. If it drops it, as the engine does for a closed
  // window, the local reference is the last one: its end, after defer(), sends the 500.
  if (events_.request) {
    events_.request(std::move(web), responder);
  } else {
    responder->respond({404, "Not Found", {}, {}});
  }
  responder->defer();  // a no-op once answered
  return S_OK;
}

HRESULT WebViewHost::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  // If the kind cannot be read, this value stays and leads to the default branch, which does
  // nothing.
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The view cannot be reloaded without its browser process, so the failure goes straight to
      // the program.
      if (events_.failed) events_.failed("the web view's browser process ended unexpectedly");
      return S_OK;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // A crashed page would stay blank: load it again, unless it crashes again and again.
      renderer_alive();
      // The count goes up before the comparison, so the limit is the number of reloads allowed:
      // with a limit of 3, the first three exits reload and the fourth reports the failure.
      if (++renderer_reloads_ > kMaxRendererReloads) {
        if (events_.failed) events_.failed("the page's renderer process keeps ending");
        return S_OK;
      }
      view_->Reload();
      return S_OK;
    // The comparison is for equality, not "at least", so further reports past the threshold do not
    // reload again while the count keeps rising.
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // Not a crash: the renderer still runs (a long script) and may answer again. Reported every
      // few seconds while it lasts; one reload when it lasts long, then nothing more until the
      // renderer shows signs of life (a document, a request, a title).
      if (++unresponsive_reports_ == kUnresponsiveReportsBeforeReload) view_->Reload();
      return S_OK;
    default:
      // Other helper processes (GPU, utilities, frames) are restarted by the runtime itself.
      return S_OK;
  }
}

void WebViewHost::navigate(std::string_view url) {
  const std::wstring wide = to_wide(url);
  view_->Navigate(wide.c_str());
}

void WebViewHost::navigate_to_string(std::string_view html) {
  const std::wstring wide = to_wide(html);
  view_->NavigateToString(wide.c_str());
}

void WebViewHost::stop() {
  // The navigation under way still ends with a NavigationCompleted event. The engine therefore
  // records a time-out before it calls this.
  view_->Stop();
}

Result<void> WebViewHost::execute_script(std::string_view script) {
  const std::wstring wide = to_wide(script);
  // Success means only that the runtime accepted the script. With no completion handler, its
  // result and any exception it throws are not reported.
  const HRESULT status = view_->ExecuteScript(wide.c_str(), nullptr);
  if (FAILED(status)) return base::fail("ExecuteScript failed: " + error_text(status));
  return {};
}

void WebViewHost::fit(HWND parent) {
  RECT bounds{};
  GetClientRect(parent, &bounds);
  // The bounds are in the parent's client coordinates, whose origin is 0,0: a client area of 800
  // by 600 gives {0, 0, 800, 600}, and the view fills it.
  controller_->put_Bounds(bounds);
}

void WebViewHost::focus() {
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViewHost::moved() {
  // The view's position within its parent has not changed, but the runtime places things such as
  // drop-down lists by screen position and must be told of the move.
  controller_->NotifyParentWindowPositionChanged();
}

Result<void> WebViewHost::post_json(std::string_view json) {
  const std::wstring wide = to_wide(json);
  // The text must be valid JSON, or the runtime refuses it and the error is returned. As with
  // scripts, success does not mean that the page has handled the message.
  const HRESULT status = view_->PostWebMessageAsJson(wide.c_str());
  if (FAILED(status)) return base::fail("PostWebMessageAsJson failed: " + error_text(status));
  return {};
}

// Returns whether the runtime has the clearing call, not whether the clearing worked. On false
// `done` has not been called, and the caller may fall back to another way, as the engine does by
// removing the folder. On true the outcome comes through `done`, unless the host is destroyed
// first.
bool WebViewHost::clear_browsing_data(std::function<void(bool cleared)> done) {
  ComPtr<ICoreWebView2_13> view13;
  ComPtr<ICoreWebView2Profile> profile;
  ComPtr<ICoreWebView2Profile2> profile2;
  if (FAILED(view_.As(&view13)) || !view13 || FAILED(view13->get_Profile(&profile)) || !profile ||
      FAILED(profile.As(&profile2)) || !profile2)
    return false;
  // The runtime answers S_OK when everything went and E_ABORT when it was interrupted.
  const HRESULT started = profile2->ClearBrowsingDataAll(
      callback<ICoreWebView2ClearBrowsingDataCompletedHandler>([done,
                                                                alive = alive_](HRESULT status) {
        // The callback holds its own copy of the flag because it may run after the host is gone,
        // when `done` could reach into things that went with it.
        if (*alive && done) done(status == S_OK);
        return S_OK;
      }).Get());
  // A call that could not start gets no completion, so the failure is reported here. `done` then
  // runs before this method returns, which callers must allow for.
  if (FAILED(started) && done) done(false);
  return true;
}

}  // namespace shell::win32
