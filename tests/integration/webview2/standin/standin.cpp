// The stand-in runtime (see standin.h). Environment, controller, view, settings and the event
// arguments are objects of this file; methods the host is not expected to call answer E_NOTIMPL
// and are recorded, so a test sees any call it did not plan for.
#define QV_STANDIN_BUILD
#include "standin.h"

#include <windows.h>

#include <shlwapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/com_object.h"
#include "base/win32_text.h"
#include "qvtest/answer_script.h"
#include "win32/webview2.h"

using base::win::callback;
using base::win::ComObject;
using base::win::ComPtr;
using base::win::make_com;
using base::win::to_utf8;
using base::win::to_wide;

namespace {

std::string utf8(LPCWSTR text) {
  return text != nullptr ? to_utf8(text) : std::string();
}

LPWSTR task_string(const std::string& text) {
  const std::wstring wide = to_wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
  return out;
}

std::string read_all(IStream* stream) {
  std::string data;
  if (stream == nullptr) return data;
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) data.append(buffer, got);
  return data;
}

struct World {
  nlohmann::json record = nlohmann::json::array();
  std::string text;  // the last text handed out
  std::vector<std::string> filters;
  std::vector<std::string> messages;
  std::map<int, nlohmann::json> responses;
  int next_request = 1;
  std::string source;
  HWND poster = nullptr;
  std::vector<std::pair<EventRegistrationToken, ComPtr<IUnknown>>> handlers;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComPtr<ICoreWebView2NavigationCompletedEventHandler> on_completed;
  ComPtr<ICoreWebView2ContentLoadingEventHandler> on_content;
  // Navigations are numbered as the runtime numbers them; one may be left under way (no answer
  // yet) until a newer one replaces it or it is stopped.
  UINT64 next_navigation = 1;
  std::optional<UINT64> under_way;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  ComPtr<ICoreWebView2PermissionRequestedEventHandler> on_permission;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> on_failed;
  ComPtr<ICoreWebView2DocumentTitleChangedEventHandler> on_title;
  ComPtr<ICoreWebView2WindowCloseRequestedEventHandler> on_close;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  // The scripts added to run at every document's creation (in child frames too), and whether the
  // current document was loaded with web messages enabled (the setting counts at load time).
  std::vector<std::string> document_scripts;
  bool messages_enabled = true;
  // The profile: its folder, and the files its holders keep open (no sharing for deletion), as
  // the runtime's browser processes do: this environment's until its view is closed, and a
  // previous instance's for a while (QV_STANDIN_HOLD_PROFILE_MS).
  std::wstring user_data;
  struct CloseFile {
    void operator()(HANDLE h) const { CloseHandle(h); }
  };
  using Hold = std::unique_ptr<void, CloseFile>;
  Hold own_hold;
  Hold previous_hold;
  ComPtr<ICoreWebView2> view;
  ComPtr<ICoreWebView2Environment> environment;
  HWND parent = nullptr;  // the window the host put the view in
  // The scripted page (QV_STANDIN_SCRIPT): its steps, the next one, and where the record goes.
  nlohmann::json steps = nlohmann::json::array();
  std::size_t next_step = 0;
  bool script_started = false;
  std::map<std::size_t, int> async_requests;  // step → its request, for fetches not waited for
  DWORD ui_thread = 0;   // the thread that created the environment: the view's only thread
  bool closed = false;   // the controller was closed: the view answers no more calls
  int in_event = 0;      // a host's event handler is running
  HHOOK hook = nullptr;  // sees windows made on the UI thread
  std::string out;
};

World& world() {
  static World w;
  return w;
}

// Web error statuses the stand-in plays.
constexpr int kConnectionAborted = 9;
constexpr int kCannotConnect = 12;
constexpr int kOperationCanceled = 14;

// How a navigation goes, in the order the runtime reports it.
struct Play {
  std::string uri;
  std::vector<std::string> redirects;  // each hop raises NavigationStarting again, same id
  int http_status = 200;  // the server's answer, for a page the program does not serve itself
  int fail = 0;           // a web error status with no answer: the runtime's error page loads
  bool download = false;  // the answer is a file: no document, CONNECTION_ABORTED
  bool hold = false;      // no answer yet: under way until replaced or stopped
};

void note(nlohmann::json event) {
  world().record.push_back(std::move(event));
}

HRESULT not_planned(const char* method) {
  note({{"call", method}, {"unplanned", true}});
  return E_NOTIMPL;
}
#define NOT_PLANNED(name) \
  { return not_planned(name); }

// The view belongs to the thread that created it, and a closed view does nothing more: a call
// from another thread answers RPC_E_WRONG_THREAD, a call after Close fails. Recorded either way.
HRESULT refused(const char* method) {
  const World& w = world();
  if (w.ui_thread != 0 && GetCurrentThreadId() != w.ui_thread) {
    note({{"call", method}, {"wrong_thread", true}});
    return RPC_E_WRONG_THREAD;
  }
  if (w.closed) {
    note({{"call", method}, {"after_close", true}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  return S_OK;
}
#define REFUSE_IF_NOT_ALLOWED(name) \
  if (const HRESULT refusal = refused(name); FAILED(refusal)) return refusal

// Completions come later, from the thread's message loop, as from the real runtime.
constexpr UINT kRun = WM_APP + 0x51;
std::map<UINT_PTR, std::function<void()>>& timers() {
  static std::map<UINT_PTR, std::function<void()>> t;
  return t;
}
LRESULT CALLBACK poster_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    KillTimer(window, wparam);
    auto node = timers().extract(wparam);
    if (!node.empty()) node.mapped()();
    return 0;
  }
  if (message == kRun) {
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}
void later(std::function<void()> job) {
  World& w = world();
  if (w.poster == nullptr) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = poster_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvStandInPoster";
    RegisterClassW(&wc);
    w.poster = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
  }
  PostMessageW(w.poster, kRun, 0,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(job))));
}

// The runtime does not support a nested message loop (a message box, a modal dialog) inside its
// event handlers: a window made while one runs is recorded and refused, so such a box fails at
// once instead of waiting.
LRESULT CALLBACK watch_windows(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && world().in_event > 0) {
    wchar_t name[64] = {};
    GetClassNameW(reinterpret_cast<HWND>(wparam), name, 64);
    note({{"event", "window made inside a runtime event"}, {"class", utf8(name)}});
    return 1;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// While a host's event handler runs.
class InEvent {
 public:
  InEvent() {
    World& w = world();
    if (w.hook == nullptr)
      w.hook = SetWindowsHookExW(WH_CBT, watch_windows, nullptr, GetCurrentThreadId());
    ++w.in_event;
  }
  ~InEvent() { --world().in_event; }
  InEvent(const InEvent&) = delete;
  InEvent& operator=(const InEvent&) = delete;
};

// Runs `job` from the message loop after `ms` milliseconds.
void after(UINT ms, std::function<void()> job) {
  later([ms, job = std::move(job)]() mutable {
    static UINT_PTR next = 1;
    const UINT_PTR id = next++;
    timers()[id] = std::move(job);
    SetTimer(world().poster, id, ms, nullptr);
  });
}

// The scripted page (defined after the exports it plays).
void start_script();
void stop_navigation();
void save_record();

bool matches(const std::string& uri) {
  for (const auto& filter : world().filters) {
    if (filter.ends_with('*') ? uri.starts_with(filter.substr(0, filter.size() - 1))
                              : uri == filter)
      return true;
  }
  return false;
}

template <class H>
HRESULT keep(ComPtr<H>& slot, H* handler, EventRegistrationToken* token, const char* name) {
  note({{"call", name}});
  slot = handler;
  if (token != nullptr) token->value = static_cast<INT64>(world().handlers.size() + 1);
  world().handlers.emplace_back(*token, ComPtr<IUnknown>(handler));
  return S_OK;
}

// A file in the profile's folder held open without sharing for deletion: neither it nor its
// folder can be removed while the hold lasts.
World::Hold hold_profile(const wchar_t* name) {
  const std::filesystem::path folder(world().user_data);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  HANDLE file = CreateFileW((folder / name).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return World::Hold(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

bool env_is(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::string(set) == value;
}

// ---- objects

class Deferral final : public ComObject<ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (done_) std::exchange(done_, nullptr)();
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

class Response final : public ComObject<ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::string reason, std::string headers)
      : content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  nlohmann::json describe() const {
    nlohmann::json headers = nlohmann::json::object();
    std::size_t start = 0;
    while (start < headers_.size()) {
      std::size_t end = headers_.find('\n', start);
      if (end == std::string::npos) end = headers_.size();
      std::string line = headers_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers[line.substr(0, colon)] = value;
      }
      start = end + 1;
    }
    return {{"status", status_},
            {"reason", reason_},
            {"headers", headers},
            {"body", read_all(content_.Get())}};
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override NOT_PLANNED("Response.get_Content");
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override NOT_PLANNED("Response.put_Content");
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override
      NOT_PLANNED("Response.get_Headers");
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override NOT_PLANNED("Response.get_StatusCode");
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override NOT_PLANNED("Response.put_StatusCode");
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override
      NOT_PLANNED("Response.get_ReasonPhrase");
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override
      NOT_PLANNED("Response.put_ReasonPhrase");

 private:
  ComPtr<IStream> content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

class Headers final : public ComObject<ICoreWebView2HttpRequestHeaders> {
 public:
  explicit Headers(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    *value = nullptr;
    auto it = find(utf8(name));
    if (it == values_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = task_string(it->second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override
      NOT_PLANNED("Headers.GetHeaders");
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    *value = find(utf8(name)) != values_.end();
    return S_OK;
  }

 private:
  // Header names compare without regard to case, as in HTTP.
  std::map<std::string, std::string>::const_iterator find(const std::string& name) const {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (lstrcmpiA(it->first.c_str(), name.c_str()) == 0) return it;
    }
    return values_.end();
  }
  std::map<std::string, std::string> values_;
};

class Request final : public ComObject<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::string uri, std::string method, std::map<std::string, std::string> headers,
          const std::string& body)
      : uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(make_com<Headers>(std::move(headers))) {
    if (!body.empty())
      content_.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                        static_cast<UINT>(body.size())));
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override NOT_PLANNED("Request.put_Uri");
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = task_string(method_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override NOT_PLANNED("Request.put_Method");
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = content_.Get();
    if (*content != nullptr) (*content)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override NOT_PLANNED("Request.put_Content");
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return headers_.CopyTo(headers);
  }

 private:
  std::string uri_;
  std::string method_;
  ComPtr<ICoreWebView2HttpRequestHeaders> headers_;
  ComPtr<IStream> content_;
};

class ResourceArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(int id, ComPtr<ICoreWebView2WebResourceRequest> request,
               std::function<void(const nlohmann::json&)> done)
      : id_(id), request_(std::move(request)), done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return request_.CopyTo(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override
      NOT_PLANNED("ResourceArgs.get_Response");
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = static_cast<Response*>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    deferred_ = true;
    note({{"call", "GetDeferral"}, {"request", id_}});
    ComPtr<ResourceArgs> self(this);
    return make_com<Deferral>([self] { self->finish(); }).CopyTo(deferral);
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
    return S_OK;
  }
  bool deferred() const { return deferred_; }
  // The request is answered with the response set. Without one the runtime sends the request
  // on to the network, where nothing answers a name of the program's own: it fails.
  void finish() {
    const nlohmann::json answer =
        response_ ? response_->describe()
                  : nlohmann::json{{"status", 0}, {"network", true}, {"failed", true}};
    world().responses[id_] = answer;
    if (done_) std::exchange(done_, nullptr)(answer);
  }

 private:
  int id_;
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  std::function<void(const nlohmann::json&)> done_;
  ComPtr<Response> response_;
  bool deferred_ = false;
};

class NavigationArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, UINT64 id, bool redirected)
      : uri_(std::move(uri)), id_(id), redirected_(redirected) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    *value = redirected_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override
      NOT_PLANNED("NavigationArgs.get_RequestHeaders");
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    *value = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::string uri_;
  UINT64 id_;
  bool redirected_;
  BOOL cancel_ = FALSE;
};

// Answers both the first and the second version of the interface, as a current runtime does.
class CompletedArgs final : public ComObject<ICoreWebView2NavigationCompletedEventArgs2> {
 public:
  // error 0 and an HTTP status below 400: the navigation succeeded.
  CompletedArgs(UINT64 id, int error, int http_status)
      : id_(id), error_(error), http_status_(http_status) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out != nullptr && IsEqualIID(iid, __uuidof(ICoreWebView2NavigationCompletedEventArgs))) {
      *out = static_cast<ICoreWebView2NavigationCompletedEventArgs*>(this);
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = error_ == 0 && http_status_ < 400;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    *value = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(error_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    *value = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* value) override {
    *value = http_status_;
    return S_OK;
  }

 private:
  UINT64 id_;
  int error_;
  int http_status_;
};

class ContentArgs final : public ComObject<ICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentArgs(UINT64 id, bool error_page) : id_(id), error_page_(error_page) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    *value = error_page_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    *value = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  bool error_page_;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    note({{"call", "NewWindowArgs.put_NewWindow"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override
      NOT_PLANNED("NewWindowArgs.get_NewWindow");
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  BOOL handled_ = FALSE;

 private:
  std::string uri_;
};

class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  explicit PermissionArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(world().source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

 private:
  int kind_;
};

class FailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
    return S_OK;
  }

 private:
  int kind_;
};

// A message the top-level document posted: the runtime names its document, and hands the message
// as JSON (TryGetWebMessageAsString only when it is a string).
class MessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string json)
      : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = task_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    *value = task_string(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    *value = nullptr;
    const auto parsed = nlohmann::json::parse(json_, nullptr, false);
    if (!parsed.is_string()) return E_INVALIDARG;
    *value = task_string(parsed.get<std::string>());
    return S_OK;
  }

 private:
  std::string source_;
  std::string json_;
};

class Settings final : public ComObject<ICoreWebView2Settings> {
 public:
#define QV_SETTING(Name)                                                \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {          \
    *value = values_.contains(#Name) ? values_[#Name] : TRUE;           \
    return S_OK;                                                        \
  }                                                                     \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {           \
    values_[#Name] = value;                                             \
    note({{"call", "Settings.put_" #Name}, {"value", value != FALSE}}); \
    return S_OK;                                                        \
  }
  QV_SETTING(IsScriptEnabled)
  QV_SETTING(IsWebMessageEnabled)
  QV_SETTING(AreDefaultScriptDialogsEnabled)
  QV_SETTING(IsStatusBarEnabled)
  QV_SETTING(AreDevToolsEnabled)
  QV_SETTING(AreDefaultContextMenusEnabled)
  QV_SETTING(AreHostObjectsAllowed)
  QV_SETTING(IsZoomControlEnabled)
  QV_SETTING(IsBuiltInErrorPageEnabled)
#undef QV_SETTING

 private:
  std::map<std::string, BOOL> values_;
};

// The view's profile. Clearing removes everything in the profile's folder but the files its
// holders keep open, and completes later; a view closed before that never hears of it.
class Profile final : public ComObject<ICoreWebView2Profile2> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(ICoreWebView2Profile)) &&
        !IsEqualIID(iid, __uuidof(ICoreWebView2Profile2)))
      return E_NOINTERFACE;
    *out = static_cast<ICoreWebView2Profile2*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR*) override NOT_PLANNED("get_ProfileName");
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL*) override
      NOT_PLANNED("get_IsInPrivateModeEnabled");
  HRESULT STDMETHODCALLTYPE get_ProfilePath(LPWSTR*) override NOT_PLANNED("get_ProfilePath");
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadFolderPath(LPWSTR*) override
      NOT_PLANNED("get_DefaultDownloadFolderPath");
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadFolderPath(LPCWSTR) override
      NOT_PLANNED("put_DefaultDownloadFolderPath");
  HRESULT STDMETHODCALLTYPE get_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME*) override
      NOT_PLANNED("get_PreferredColorScheme");
  HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME) override
      NOT_PLANNED("put_PreferredColorScheme");
  HRESULT STDMETHODCALLTYPE ClearBrowsingData(
      COREWEBVIEW2_BROWSING_DATA_KINDS, ICoreWebView2ClearBrowsingDataCompletedHandler*) override
      NOT_PLANNED("ClearBrowsingData");
  HRESULT STDMETHODCALLTYPE
  ClearBrowsingDataInTimeRange(COREWEBVIEW2_BROWSING_DATA_KINDS, double, double,
                               ICoreWebView2ClearBrowsingDataCompletedHandler*) override
      NOT_PLANNED("ClearBrowsingDataInTimeRange");
  HRESULT STDMETHODCALLTYPE
  ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override {
    note({{"call", "ClearBrowsingDataAll"}});
    if (handler == nullptr) return E_INVALIDARG;
    ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler> h(handler);
    after(50, [h] {
      if (world().closed) return;  // released, not invoked
      const bool abort = env_is("QV_STANDIN_CLEAR", "abort");
      if (!abort) {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(world().user_data), ec)) {
          std::error_code removed;
          std::filesystem::remove_all(entry.path(), removed);  // held files stay
        }
      }
      note({{"event", "browsing data cleared"}, {"status", abort ? "E_ABORT" : "S_OK"}});
      h->Invoke(abort ? E_ABORT : S_OK);
    });
    return S_OK;
  }
};

// The view. It has the profile (ICoreWebView2_13) unless the test plays a runtime that predates
// it (QV_STANDIN_NO_PROFILE=1).
#define QV_PLACEHOLDER(n)                     \
  HRESULT STDMETHODCALLTYPE placeholder_##n() \
      override NOT_PLANNED("ICoreWebView2 slot " #n) static_assert(true)
class View final : public ComObject<ICoreWebView2_13> {
 public:
  View() : settings_(make_com<Settings>()) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const bool with_profile = !env_is("QV_STANDIN_NO_PROFILE", "1");
    if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(ICoreWebView2)) &&
        !(with_profile && IsEqualIID(iid, __uuidof(ICoreWebView2_13)))) {
      if (IsEqualIID(iid, __uuidof(ICoreWebView2_13))) note({{"event", "no ICoreWebView2_13"}});
      return E_NOINTERFACE;
    }
    *out = static_cast<ICoreWebView2_13*>(this);
    AddRef();
    return S_OK;
  }
  QV_PLACEHOLDER(61);
  QV_PLACEHOLDER(62);
  QV_PLACEHOLDER(63);
  QV_PLACEHOLDER(64);
  QV_PLACEHOLDER(65);
  QV_PLACEHOLDER(66);
  QV_PLACEHOLDER(67);
  QV_PLACEHOLDER(68);
  QV_PLACEHOLDER(69);
  QV_PLACEHOLDER(70);
  QV_PLACEHOLDER(71);
  QV_PLACEHOLDER(72);
  QV_PLACEHOLDER(73);
  QV_PLACEHOLDER(74);
  QV_PLACEHOLDER(75);
  QV_PLACEHOLDER(76);
  QV_PLACEHOLDER(77);
  QV_PLACEHOLDER(78);
  QV_PLACEHOLDER(79);
  QV_PLACEHOLDER(80);
  QV_PLACEHOLDER(81);
  QV_PLACEHOLDER(82);
  QV_PLACEHOLDER(83);
  QV_PLACEHOLDER(84);
  QV_PLACEHOLDER(85);
  QV_PLACEHOLDER(86);
  QV_PLACEHOLDER(87);
  QV_PLACEHOLDER(88);
  QV_PLACEHOLDER(89);
  QV_PLACEHOLDER(90);
  QV_PLACEHOLDER(91);
  QV_PLACEHOLDER(92);
  QV_PLACEHOLDER(93);
  QV_PLACEHOLDER(94);
  QV_PLACEHOLDER(95);
  QV_PLACEHOLDER(96);
  QV_PLACEHOLDER(97);
  QV_PLACEHOLDER(98);
  QV_PLACEHOLDER(99);
  QV_PLACEHOLDER(100);
  QV_PLACEHOLDER(101);
  QV_PLACEHOLDER(102);
  QV_PLACEHOLDER(103);
  QV_PLACEHOLDER(104);
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** value) override {
    note({{"call", "get_Profile"}});
    ComPtr<ICoreWebView2Profile2> profile = make_com<Profile>();
    *value = profile.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    REFUSE_IF_NOT_ALLOWED("get_Settings");
    return settings_.CopyTo(settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = task_string(world().source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    REFUSE_IF_NOT_ALLOWED("Navigate");
    const std::string target = utf8(uri);
    note({{"call", "Navigate"}, {"uri", target}});
    later([target] {
      standin_navigate(target.c_str());
      start_script();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override NOT_PLANNED("NavigateToString");
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(world().on_navigation, h, t, "add_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
    note({{"call", "remove_NavigationStarting"}});
    world().on_navigation.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return keep(world().on_content, h, t, "add_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override
      NOT_PLANNED("remove_ContentLoading");
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override
      NOT_PLANNED("add_SourceChanged");
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override
      NOT_PLANNED("remove_SourceChanged");
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override
      NOT_PLANNED("add_HistoryChanged");
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override
      NOT_PLANNED("remove_HistoryChanged");
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(world().on_completed, h, t, "add_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override
      NOT_PLANNED("remove_NavigationCompleted");
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override
      NOT_PLANNED("add_FrameNavigationStarting");
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override
      NOT_PLANNED("remove_FrameNavigationStarting");
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override
      NOT_PLANNED("add_FrameNavigationCompleted");
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override
      NOT_PLANNED("remove_FrameNavigationCompleted");
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override
      NOT_PLANNED("add_ScriptDialogOpening");
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override
      NOT_PLANNED("remove_ScriptDialogOpening");
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(world().on_permission, h, t, "add_PermissionRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override
      NOT_PLANNED("remove_PermissionRequested");
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return keep(world().on_failed, h, t, "add_ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override
      NOT_PLANNED("remove_ProcessFailed");
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    REFUSE_IF_NOT_ALLOWED("AddScriptToExecuteOnDocumentCreated");
    note({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", utf8(script)}});
    world().document_scripts.push_back(utf8(script));
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    if (h) later([h] { h->Invoke(S_OK, L"script-1"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override
      NOT_PLANNED("RemoveScriptToExecuteOnDocumentCreated");
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    REFUSE_IF_NOT_ALLOWED("ExecuteScript");
    note({{"call", "ExecuteScript"}, {"script", utf8(script)}});
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
    if (h) later([h] { h->Invoke(S_OK, L"null"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override
      NOT_PLANNED("CapturePreview");
  HRESULT STDMETHODCALLTYPE Reload() override {
    REFUSE_IF_NOT_ALLOWED("Reload");
    note({{"call", "Reload"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    REFUSE_IF_NOT_ALLOWED("PostWebMessageAsJson");
    if (!world().messages_enabled) return E_ACCESSDENIED;
    const std::string text = utf8(json);
    if (!nlohmann::json::accept(text)) return E_INVALIDARG;
    world().messages.push_back(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override
      NOT_PLANNED("PostWebMessageAsString");
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(world().on_message, h, t, "add_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    note({{"call", "remove_WebMessageReceived"}});
    world().on_message.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override
      NOT_PLANNED("CallDevToolsProtocolMethod");
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override
      NOT_PLANNED("get_BrowserProcessId");
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override NOT_PLANNED("get_CanGoBack");
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override NOT_PLANNED("get_CanGoForward");
  HRESULT STDMETHODCALLTYPE GoBack() override NOT_PLANNED("GoBack");
  HRESULT STDMETHODCALLTYPE GoForward() override NOT_PLANNED("GoForward");
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override
      NOT_PLANNED("GetDevToolsProtocolEventReceiver");
  // The navigation under way ends, cancelled.
  HRESULT STDMETHODCALLTYPE Stop() override {
    REFUSE_IF_NOT_ALLOWED("Stop");
    note({{"call", "Stop"}});
    later(stop_navigation);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(world().on_new_window, h, t, "add_NewWindowRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override
      NOT_PLANNED("remove_NewWindowRequested");
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(
      ICoreWebView2DocumentTitleChangedEventHandler* h, EventRegistrationToken* t) override {
    return keep(world().on_title, h, t, "add_DocumentTitleChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override
      NOT_PLANNED("remove_DocumentTitleChanged");
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    *title = task_string(title_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override
      NOT_PLANNED("AddHostObjectToScript");
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override
      NOT_PLANNED("RemoveHostObjectFromScript");
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override NOT_PLANNED("OpenDevToolsWindow");
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override
      NOT_PLANNED("add_ContainsFullScreenElementChanged");
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override
      NOT_PLANNED("remove_ContainsFullScreenElementChanged");
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override
      NOT_PLANNED("get_ContainsFullScreenElement");
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return keep(world().on_resource, h, t, "add_WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override
      NOT_PLANNED("remove_WebResourceRequested");
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    REFUSE_IF_NOT_ALLOWED("AddWebResourceRequestedFilter");
    note({{"call", "AddWebResourceRequestedFilter"},
          {"uri", utf8(uri)},
          {"context", static_cast<int>(context)}});
    world().filters.push_back(utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
      RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
      NOT_PLANNED("RemoveWebResourceRequestedFilter");
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
      ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken* t) override {
    return keep(world().on_close, h, t, "add_WindowCloseRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override
      NOT_PLANNED("remove_WindowCloseRequested");

  std::string title_;

 private:
  ComPtr<ICoreWebView2Settings> settings_;
};
#undef QV_PLACEHOLDER

class Controller final : public ComObject<ICoreWebView2Controller> {
 public:
  explicit Controller(HWND parent) : parent_(parent) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    *visible = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    REFUSE_IF_NOT_ALLOWED("put_IsVisible");
    visible_ = visible;
    note({{"call", "put_IsVisible"}, {"value", visible != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    REFUSE_IF_NOT_ALLOWED("put_Bounds");
    bounds_ = bounds;
    note({{"call", "put_Bounds"},
          {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override NOT_PLANNED("get_ZoomFactor");
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override NOT_PLANNED("put_ZoomFactor");
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override
      NOT_PLANNED("add_ZoomFactorChanged");
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override
      NOT_PLANNED("remove_ZoomFactorChanged");
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override
      NOT_PLANNED("SetBoundsAndZoomFactor");
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    REFUSE_IF_NOT_ALLOWED("MoveFocus");
    note({{"call", "MoveFocus"}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override
      NOT_PLANNED("add_MoveFocusRequested");
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override
      NOT_PLANNED("remove_MoveFocusRequested");
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override
      NOT_PLANNED("add_GotFocus");
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override
      NOT_PLANNED("remove_GotFocus");
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override
      NOT_PLANNED("add_LostFocus");
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override
      NOT_PLANNED("remove_LostFocus");
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override
      NOT_PLANNED("add_AcceleratorKeyPressed");
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override
      NOT_PLANNED("remove_AcceleratorKeyPressed");
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override NOT_PLANNED("put_ParentWindow");
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    REFUSE_IF_NOT_ALLOWED("NotifyParentWindowPositionChanged");
    note({{"call", "NotifyParentWindowPositionChanged"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    REFUSE_IF_NOT_ALLOWED("Close");
    note({{"call", "Close"}});
    save_record();
    World& w = world();
    w.closed = true;
    w.handlers.clear();
    w.on_resource.Reset();
    w.on_navigation.Reset();
    w.on_completed.Reset();
    w.on_content.Reset();
    w.on_new_window.Reset();
    w.on_permission.Reset();
    w.on_failed.Reset();
    w.on_title.Reset();
    w.on_close.Reset();
    w.on_message.Reset();
    w.own_hold.reset();  // the browser process lets go of the profile
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    REFUSE_IF_NOT_ALLOWED("get_CoreWebView2");
    return world().view.CopyTo(view);
  }

 private:
  HWND parent_;
  BOOL visible_ = FALSE;
  RECT bounds_{};
};

class Environment final : public ComObject<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    note({{"call", "CreateCoreWebView2Controller"}, {"parent_is_window", IsWindow(parent) != 0}});
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    later([h, parent] {
      world().parent = parent;
      world().view = make_com<View>();
      ComPtr<ICoreWebView2Controller> controller = make_com<Controller>(parent);
      h->Invoke(S_OK, controller.Get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    return make_com<Response>(content, status, utf8(reason), utf8(headers)).CopyTo(response);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = task_string("120.0.0.0");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override
      NOT_PLANNED("add_NewBrowserVersionAvailable");
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override
      NOT_PLANNED("remove_NewBrowserVersionAvailable");
};

std::map<std::string, std::string> parse_headers(const char* text) {
  std::map<std::string, std::string> headers;
  std::string all = text != nullptr ? text : "";
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[line.substr(0, colon)] = value;
    }
    start = end + 1;
  }
  return headers;
}

const char* hand_out(std::string text) {
  world().text = std::move(text);
  return world().text.c_str();
}

}  // namespace

// ---- the loader's exports

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  note({{"call", "GetAvailableCoreWebView2BrowserVersionString"}, {"folder", utf8(folder)}});
  *version = nullptr;
  // A test can make the runtime absent, as on a machine without it.
  if (const char* none = std::getenv("QV_STANDIN_NO_RUNTIME"); none != nullptr && *none == '1')
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = task_string("120.0.0.0");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  note({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
        {"folder", utf8(folder)},
        {"userDataFolder", utf8(user_data)},
        {"options", options != nullptr},
        {"apartment_sta", [] {
           APTTYPE type{};
           APTTYPEQUALIFIER qualifier{};
           return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) &&
                  (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
         }()}});
  if (handler == nullptr) return E_INVALIDARG;
  World& w = world();
  w.ui_thread = GetCurrentThreadId();
  w.user_data = user_data != nullptr ? user_data : L"";
  w.closed = false;
  if (!w.user_data.empty()) {
    w.own_hold = hold_profile(L"lockfile");
    static bool previous_instance = true;  // only at the process's first environment
    if (const char* ms = std::getenv("QV_STANDIN_HOLD_PROFILE_MS");
        ms != nullptr && std::exchange(previous_instance, false)) {
      w.previous_hold = hold_profile(L"previous-instance");
      note({{"event", "a previous instance holds the profile"}, {"ms", std::atoi(ms)}});
      after(static_cast<UINT>(std::atoi(ms)), [] {
        world().previous_hold.reset();
        note({{"event", "the previous instance let go of the profile"}});
      });
    }
  }
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  later([h] {
    world().environment = make_com<Environment>();
    h->Invoke(S_OK, world().environment.Get());
  });
  return S_OK;
}

// ---- control

QV_STANDIN_API const char* standin_record() {
  return hand_out(world().record.dump());
}
QV_STANDIN_API void standin_clear_record() {
  World& w = world();
  w.record = nlohmann::json::array();
  w.filters.clear();
  w.messages.clear();
  w.responses.clear();
  w.next_request = 1;
  w.next_navigation = 1;
  w.under_way.reset();
  w.source.clear();
  w.document_scripts.clear();
  w.messages_enabled = true;
}

namespace {

// Plays WebResourceRequested for a request matching a filter; `done` gets the answer (now, or
// when the host completes its deferral). 0 when no filter matches.
int play_request(const char* uri, const char* method, const char* headers, const char* body,
                 std::function<void(const nlohmann::json&)> done) {
  World& w = world();
  if (!w.on_resource || !matches(uri)) return 0;
  const int id = w.next_request++;
  ComPtr<ICoreWebView2WebResourceRequest> request =
      make_com<Request>(uri, method, parse_headers(headers), body != nullptr ? body : "");
  ComPtr<ResourceArgs> args = make_com<ResourceArgs>(id, request, std::move(done));
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> handler = w.on_resource;
  {
    InEvent event;
    handler->Invoke(w.view.Get(), args.Get());
  }
  if (!args->deferred()) args->finish();
  return id;
}

}  // namespace

QV_STANDIN_API int standin_request(const char* uri, const char* method, const char* headers,
                                   const char* body) {
  return play_request(uri, method, headers, body, nullptr);
}

QV_STANDIN_API const char* standin_response(int request) {
  auto it = world().responses.find(request);
  return hand_out(it == world().responses.end() ? "null" : it->second.dump());
}

namespace {

bool messages_enabled_now() {
  ComPtr<ICoreWebView2Settings> settings;
  BOOL enabled = TRUE;
  if (world().view && SUCCEEDED(world().view->get_Settings(&settings)) && settings)
    settings->get_IsWebMessageEnabled(&enabled);
  return enabled != FALSE;
}

Play play_of(const nlohmann::json& how) {
  Play play;
  play.uri = how.value("uri", "");
  play.redirects = how.value("redirects", std::vector<std::string>{});
  play.http_status = how.value("status", 200);
  play.fail = how.value("fail", 0);
  play.download = how.value("download", false);
  play.hold = how.value("hold", false);
  return play;
}

void complete_navigation(UINT64 id, int error, int http_status) {
  World& w = world();
  note({{"event", "navigation completed"}, {"id", id}, {"error", error}, {"http", http_status}});
  InEvent event;
  if (ComPtr<ICoreWebView2NavigationCompletedEventHandler> h = w.on_completed)
    h->Invoke(w.view.Get(), make_com<CompletedArgs>(id, error, http_status).Get());
}

// A document arrives for navigation `id`: the page shown before is gone.
void load_content(UINT64 id, const std::string& uri, bool error_page) {
  World& w = world();
  w.source = uri;
  w.messages.clear();  // a new document: nothing posted to the old one reaches it
  w.messages_enabled = messages_enabled_now();
  note({{"event", "content loading"}, {"id", id}, {"error_page", error_page}});
  InEvent event;
  if (ComPtr<ICoreWebView2ContentLoadingEventHandler> h = w.on_content)
    h->Invoke(w.view.Get(), make_com<ContentArgs>(id, error_page).Get());
}

void stop_navigation() {
  World& w = world();
  if (!w.under_way) return;
  const UINT64 id = *std::exchange(w.under_way, std::nullopt);
  complete_navigation(id, kOperationCanceled, 0);
}

// The end of a navigation whose request went out: the answer decides what the view shows.
void answer_navigation(UINT64 id, const std::string& uri, const Play& play, int http_status) {
  if (play.download) {
    // A file, not a document: the page shown before stays (user reports of the runtime).
    complete_navigation(id, kConnectionAborted, 0);
    return;
  }
  if (http_status == 0) {
    // Nothing answered: the runtime's error page.
    load_content(id, uri, true);
    complete_navigation(id, kCannotConnect, 0);
    return;
  }
  load_content(id, uri, false);
  complete_navigation(id, 0, http_status);
}

int play_navigation(const Play& play) {
  World& w = world();
  const UINT64 id = w.next_navigation++;
  std::vector<std::string> hops{play.uri};
  hops.insert(hops.end(), play.redirects.begin(), play.redirects.end());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    auto args = make_com<NavigationArgs>(hops[i], id, i > 0);
    note({{"event", "navigation starting"}, {"id", id}, {"uri", hops[i]}, {"redirected", i > 0}});
    if (ComPtr<ICoreWebView2NavigationStartingEventHandler> h = w.on_navigation) {
      InEvent event;
      h->Invoke(w.view.Get(), args.Get());
    }
    if (args->cancelled()) {
      note({{"event", "navigation cancelled"}, {"uri", hops[i]}});
      // A cancelled navigation completes too, with OPERATION_CANCELED.
      complete_navigation(id, kOperationCanceled, 0);
      return -1;
    }
    // The navigation that was under way is replaced by this one.
    if (i == 0) stop_navigation();
  }
  const std::string& uri = hops.back();
  if (play.hold) {
    w.under_way = id;
    return 0;
  }
  if (play.fail != 0) {
    // No answer: the runtime shows its own error page.
    load_content(id, uri, true);
    complete_navigation(id, play.fail, 0);
    return 0;
  }
  // A document of the program's own: the navigation completes once the host answered, also
  // when it answers later through a deferral (never before).
  auto asking = std::make_shared<bool>(true);
  const int document = play_request(
      uri.c_str(), "GET", "", "", [id, uri, play, asking](const nlohmann::json& answer) {
        const int status = answer.value("status", 0);
        if (*asking) {
          answer_navigation(id, uri, play, status);
        } else {
          later([id, uri, play, status] { answer_navigation(id, uri, play, status); });
        }
      });
  *asking = false;
  if (document == 0) answer_navigation(id, uri, play, play.http_status);
  return document;
}

}  // namespace

QV_STANDIN_API int standin_navigate(const char* uri) {
  Play play;
  play.uri = uri;
  return play_navigation(play);
}

QV_STANDIN_API int standin_play_navigation(const char* how) {
  return play_navigation(play_of(nlohmann::json::parse(how)));
}

QV_STANDIN_API int standin_new_window(const char* uri) {
  auto args = make_com<NewWindowArgs>(uri);
  if (ComPtr<ICoreWebView2NewWindowRequestedEventHandler> h = world().on_new_window)
    h->Invoke(world().view.Get(), args.Get());
  return args->handled_ != FALSE;
}

QV_STANDIN_API int standin_permission(int kind) {
  auto args = make_com<PermissionArgs>(kind);
  if (ComPtr<ICoreWebView2PermissionRequestedEventHandler> h = world().on_permission)
    h->Invoke(world().view.Get(), args.Get());
  return args->state_;
}

QV_STANDIN_API void standin_process_failed(int kind) {
  note({{"event", "process failed"}, {"kind", kind}});
  InEvent event;
  if (ComPtr<ICoreWebView2ProcessFailedEventHandler> h = world().on_failed)
    h->Invoke(world().view.Get(), make_com<FailedArgs>(kind).Get());
}

QV_STANDIN_API void standin_title(const char* title) {
  if (auto* view = static_cast<View*>(world().view.Get())) view->title_ = title;
  if (ComPtr<ICoreWebView2DocumentTitleChangedEventHandler> h = world().on_title)
    h->Invoke(world().view.Get(), nullptr);
}

QV_STANDIN_API void standin_close_request() {
  if (ComPtr<ICoreWebView2WindowCloseRequestedEventHandler> h = world().on_close)
    h->Invoke(world().view.Get(), nullptr);
}

QV_STANDIN_API int standin_post_message(const char* json, const char* frame) {
  World& w = world();
  // A child frame's postMessage goes to the frame's own event, never to the view's.
  if (frame != nullptr && *frame != '\0') {
    note({{"event", "message from a frame"}, {"frame", frame}});
    return 0;
  }
  // With messages disabled at load, postMessage throws in the page: nothing is sent.
  if (!w.messages_enabled) return -1;
  if (!nlohmann::json::accept(json)) return -1;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> h = w.on_message;
  if (!h) return 0;
  h->Invoke(w.view.Get(), make_com<MessageArgs>(w.source, json).Get());
  return 1;
}

QV_STANDIN_API const char* standin_messages() {
  return hand_out(nlohmann::json(world().messages).dump());
}

// ---- the scripted page
//
// A program that loads the stand-in as its runtime can be given a page to play: QV_STANDIN_SCRIPT
// names a JSON file with an array of steps, played one after another from the message loop once
// the host has made its first navigation; QV_STANDIN_OUT names the file that receives the record
// (the host's calls, the scripts it ran in the page, the outcome of every step) after each step
// and when the view is closed. Steps ({"do": ...}):
//   fetch       {uri, method = "POST", headers: {name: value}, body, async}: a request from the
//               page; waits for the answer (a deferral may complete it later), unless async
//   await       {of}: waits for the answer to the async fetch of step `of` (recorded as that
//               step's response)
//   wait        {ms}
//   navigate    {uri, redirects: [uri], status = 200, fail = 0, download, hold}: redirects are
//               further hops of the same navigation; status the server's answer to a page the
//               program does not serve; fail, when not 0, the web error status it ends with,
//               showing the runtime's error page; download: the answer is a file; hold: no
//               answer yet (a later navigation or stop ends it)
//   stop        the page calls window.stop()
//   hang        {ms, every = 50}: the page's script runs for ms; the renderer is reported
//               unresponsive every `every` ms meanwhile
//   dismiss     answers the thread's message boxes with OK, recording their caption and text
//   alt_tab     another program's window is activated, then the host's again
//   minimize    the host's window is minimized    move {x, y}: the window is moved
//   new_window  {uri}            permission {kind}
//   crash       {kind}: a process of that kind ended
//   window      the host's window: title, visibility, client size, icon, minimum track size,
//               and whether the process has its tray window
//   resize      {width, height}: the window's outer size is set, the view's bounds recorded
//   post        {message, frame}: the page posts `message` (any JSON value) as a web message,
//               from the top-level document, or from a child frame at `frame` when given. A call
//               ({"call": n, "token": t, ...}) waits for the script that answers it and records
//               {answer: {resolved, value}} (answer null when none came within 30 s, or at once
//               when the message never reached the program)
//   frame       {uri}: a child frame document is created: the document-created scripts run in
//               it too (recorded as frame_scripts)
//   close       the window is closed as its close box does
namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

void save_record() {
  if (world().out.empty()) return;
  std::ofstream out(std::filesystem::path(to_wide(world().out)),
                    std::ios::binary | std::ios::trunc);
  out << world().record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_step();

void next_step() {
  save_record();
  later(run_step);
}

// The answer to call `id` of document `token` among the scripts the host ran since `from`:
// {resolved, value}, or null when there is none yet.
nlohmann::json find_answer(std::size_t from, const std::string& token, std::uint64_t id) {
  const auto& record = world().record;
  for (std::size_t i = from; i < record.size(); ++i) {
    if (record[i].value("call", "") != "ExecuteScript") continue;
    nlohmann::json answer = qvtest::read_answer(record[i].value("script", ""), token, id);
    if (!answer.is_null()) return answer;
  }
  return nullptr;
}

void wait_for_call_answer(std::size_t step, std::size_t from, std::string token, std::uint64_t id,
                          int waited) {
  nlohmann::json answer = find_answer(from, token, id);
  if (!answer.is_null() || waited >= 30000) {
    note({{"step", step}, {"answer", answer}});
    next_step();
    return;
  }
  after(10, [=] { wait_for_call_answer(step, from, token, id, waited + 10); });
}

void wait_for_answer(std::size_t step, int request, int waited) {
  auto it = world().responses.find(request);
  if (it != world().responses.end()) {
    note({{"step", step}, {"response", it->second}});
    next_step();
    return;
  }
  if (waited >= 30000) {
    note({{"step", step}, {"response", nullptr}, {"unanswered", true}});
    next_step();
    return;
  }
  after(10, [=] { wait_for_answer(step, request, waited + 10); });
}

bool has_tray_window() {
  for (HWND w = FindWindowExW(nullptr, nullptr, L"ShellTrayWindow", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"ShellTrayWindow", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == GetCurrentProcessId()) return true;
  }
  return false;
}

nlohmann::json window_facts(HWND window) {
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  RECT client{}, outer{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  MINMAXINFO limits{};
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  return {{"title", utf8(title)},
          {"visible", IsWindowVisible(window) != FALSE},
          {"client", {client.right - client.left, client.bottom - client.top}},
          {"outer", {outer.right - outer.left, outer.bottom - outer.top}},
          {"min_track", {limits.ptMinTrackSize.x, limits.ptMinTrackSize.y}},
          {"icon", GetClassLongPtrW(window, GCLP_HICON) != 0},
          {"tray_window", has_tray_window()}};
}

// The page runs a long script: the renderer is reported unresponsive every `every` ms while it
// lasts (the runtime does so every few seconds), then it answers again.
void hang(std::size_t step, int left, int every) {
  if (left <= 0) {
    note({{"step", step}, {"event", "renderer answers again"}});
    next_step();
    return;
  }
  standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  after(static_cast<UINT>(every), [=] { hang(step, left - every, every); });
}

// The message boxes of this thread: their text, and each is answered with OK.
nlohmann::json dismiss_boxes() {
  nlohmann::json boxes = nlohmann::json::array();
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != L"#32770") return TRUE;
        wchar_t caption[256] = {}, text[1024] = {};
        GetWindowTextW(window, caption, 256);
        GetDlgItemTextW(window, 0xFFFF, text, 1024);  // the box's message
        reinterpret_cast<nlohmann::json*>(out)->push_back(
            {{"caption", utf8(caption)}, {"text", utf8(text)}});
        PostMessageW(window, WM_COMMAND, IDOK, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&boxes));
  return boxes;
}

// The user switches to another program and back (Alt+Tab).
void alt_tab() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QvStandInOtherProgram";
  RegisterClassW(&wc);
  HWND other = CreateWindowExW(0, wc.lpszClassName, L"another program", WS_OVERLAPPEDWINDOW, 0, 0,
                               200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(other, SW_SHOW);
  SetActiveWindow(other);
  note({{"event", "another program active"}, {"ours_active", GetActiveWindow() == world().parent}});
  SetActiveWindow(world().parent);
  note({{"event", "back"}, {"ours_active", GetActiveWindow() == world().parent}});
  DestroyWindow(other);
}

void run_step() {
  World& w = world();
  if (w.next_step >= w.steps.size()) {
    note({{"event", "script done"}});
    save_record();
    return;
  }
  const nlohmann::json step = w.steps[w.next_step];
  const std::size_t index = w.next_step++;
  const std::string what = step.value("do", "");
  note({{"step", index}, {"do", what}});
  if (what == "fetch") {
    std::string headers;
    if (step.contains("headers")) {
      for (const auto& [name, value] : step["headers"].items())
        headers += name + ": " + value.get<std::string>() + "\n";
    }
    const int request =
        standin_request(step.value("uri", "").c_str(), step.value("method", "POST").c_str(),
                        headers.c_str(), step.value("body", "").c_str());
    if (request == 0) {
      note({{"step", index}, {"unmatched", true}});
      next_step();
      return;
    }
    if (step.value("async", false)) {
      w.async_requests[index] = request;
      note({{"step", index}, {"request", request}});
      next_step();
      return;
    }
    wait_for_answer(index, request, 0);
  } else if (what == "await") {
    const auto of = step.value("of", std::size_t{0});
    if (!w.async_requests.contains(of)) {
      note({{"step", index}, {"unknown", true}});
      next_step();
      return;
    }
    wait_for_answer(of, w.async_requests[of], 0);
  } else if (what == "wait") {
    after(step.value("ms", 0u), next_step);
  } else if (what == "navigate") {
    note({{"step", index}, {"document", play_navigation(play_of(step))}});
    next_step();
  } else if (what == "new_window") {
    note({{"step", index}, {"handled", standin_new_window(step.value("uri", "").c_str()) != 0}});
    next_step();
  } else if (what == "permission") {
    note({{"step", index}, {"state", standin_permission(step.value("kind", 0))}});
    next_step();
  } else if (what == "hang") {
    hang(index, step.value("ms", 0), step.value("every", 50));
  } else if (what == "dismiss") {
    note({{"step", index}, {"dismissed", dismiss_boxes()}});
    next_step();
  } else if (what == "alt_tab") {
    alt_tab();
    next_step();
  } else if (what == "minimize") {
    ShowWindow(w.parent, SW_MINIMIZE);
    next_step();
  } else if (what == "move") {
    SetWindowPos(w.parent, nullptr, step.value("x", 0), step.value("y", 0), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    next_step();
  } else if (what == "stop") {
    stop_navigation();  // the page's window.stop()
    next_step();
  } else if (what == "crash") {
    standin_process_failed(step.value("kind", 0));
    next_step();
  } else if (what == "window") {
    note({{"step", index}, {"window", window_facts(w.parent)}});
    next_step();
  } else if (what == "resize") {
    SetWindowPos(w.parent, nullptr, 0, 0, step.value("width", 0), step.value("height", 0),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    note({{"step", index}, {"window", window_facts(w.parent)}});
    next_step();
  } else if (what == "post") {
    const nlohmann::json message = step.value("message", nlohmann::json());
    const std::size_t from = w.record.size();
    const int posted =
        standin_post_message(message.dump().c_str(), step.value("frame", std::string()).c_str());
    note({{"step", index}, {"delivered", posted == 1}});
    // An "async" post goes on at once: its answer, when it comes, is in the record.
    if (posted == 1 && !step.value("async", false) && message.is_object() &&
        message.contains("call") && message["call"].is_number_unsigned() &&
        message.contains("token") && message["token"].is_string()) {
      wait_for_call_answer(index, from, message["token"], message["call"], 0);
      return;
    }
    note({{"step", index}, {"answer", nullptr}});
    next_step();
  } else if (what == "frame") {
    // The runtime runs every document-created script in the frame's document as well.
    note({{"step", index},
          {"frame", step.value("uri", "")},
          {"frame_scripts", w.document_scripts.size()}});
    next_step();
  } else if (what == "close") {
    save_record();
    PostMessageW(w.parent, WM_CLOSE, 0, 0);
  } else {
    note({{"step", index}, {"unknown", true}});
    next_step();
  }
}

void start_script() {
  World& w = world();
  if (w.script_started) return;
  w.script_started = true;
  const std::wstring script = env(L"QV_STANDIN_SCRIPT");
  w.out = to_utf8(env(L"QV_STANDIN_OUT"));
  if (script.empty()) return;
  std::ifstream in(std::filesystem::path(script), std::ios::binary);
  w.steps = nlohmann::json::parse(in, nullptr, false);
  if (!w.steps.is_array()) {
    note({{"event", "the page script could not be read"}});
    w.steps = nlohmann::json::array();
  }
  later(run_step);
}

}  // namespace
