// The updater's HTTP client on Windows: WinHTTP in asynchronous mode, HTTPS only.
//
// Each call runs its transfer step by step on the calling thread: it starts one WinHTTP
// operation, then waits for the operation's completion callback, the stop token or one of its
// own deadlines. The limits are kept here rather than by WinHTTP's own time-outs, so that a stop
// request, the whole-transfer time-out, the connect time-out and the low-speed limit all end a
// transfer the same way: the request handle is closed, which makes WinHTTP finish the pending
// operation, and the call returns once WinHTTP reports the handle gone (the callback's last
// word), so nothing it could still write to outlives the call.
//
// Redirects are followed here, not by WinHTTP, so that each new address is checked for HTTPS
// before anything is sent to it, and so that credentials never travel to another host.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "base/win32_text.h"
#include "update/http.h"

namespace update {
namespace {

using base::win::to_utf8;
using base::win::to_wide;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// How long a wait lasts at most before the low-speed limit is looked at again.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::size_t kReadSize = 256 * 1024;

HttpError transport(std::string text) {
  return {HttpError::Kind::kTransport, std::move(text)};
}
HttpError cancelled() {
  return {HttpError::Kind::kCancelled, "cancelled"};
}
HttpError too_large() {
  return {HttpError::Kind::kTooLarge, "the response is too large"};
}

// WinHTTP's own failures in words; the system has no message table for them.
std::string winhttp_text(DWORD code) {
  std::string_view what;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "the operation timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the server name could not be resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection to the server was reset or closed";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the server's certificate was not accepted";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the server's answer could not be read";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "the address is not valid";
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      what = "the operation was cancelled";
      break;
    default:
      return base::win::error_text(HRESULT_FROM_WIN32(code));
  }
  return std::string(what) + " (" + base::win::hresult_hex(HRESULT_FROM_WIN32(code)) + ")";
}

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The parts of an address this client needs.
struct Address {
  std::wstring scheme;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::optional<Address> crack(const std::string& url) {
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  Address a;
  a.scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
  a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  a.port = parts.nPort;
  a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (a.path.empty()) a.path = L"/";
  return a;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// The scheme of a reference ("https" in "https://x"), or nothing for a relative one.
std::optional<std::string_view> scheme_of(std::string_view ref) {
  const std::size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = ref.substr(0, colon);
  const bool valid =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!valid) return std::nullopt;
  return scheme;
}

// A redirect's Location resolved against the address it came from.
std::string resolve(const std::string& base, std::string_view location) {
  if (scheme_of(location)) return std::string(location);
  const std::size_t authority = base.find("://") + 3;
  if (location.starts_with("//")) return base.substr(0, authority - 2) + std::string(location);
  const std::size_t path_start = std::min(base.find_first_of("/?#", authority), base.size());
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string path = base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?"))
    return origin + (path.empty() ? "/" : path) + std::string(location);
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + directory + std::string(location);
}

// A header's decimal value; nothing when it is not one.
std::optional<std::uint64_t> decimal(std::wstring_view text) {
  while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

bool same_origin(const Address& a, const Address& b) {
  return _wcsicmp(a.scheme.c_str(), b.scheme.c_str()) == 0 &&
         _wcsicmp(a.host.c_str(), b.host.c_str()) == 0 && a.port == b.port;
}

// ---------------------------------------------------------------------------------------------
// The certificate authority of HttpClientOptions::extra_ca_file.

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The certificates of a PEM file, in a memory store; empty when there are none.
StorePtr load_authorities(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  bool any = false;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    any |= CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_USE_EXISTING, nullptr) != FALSE;
  }
  return any ? std::move(store) : nullptr;
}

// Whether the server's certificate chains up to one of `authorities` and is valid for `host`
// as a TLS server (names, dates, key usage). Trust comes from `authorities` alone.
bool chains_to(HCERTSTORE authorities, const CERT_CONTEXT* server, const std::wstring& host) {
  StorePtr pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool || !CertAddStoreToCollection(pool.get(), authorities, 0, 0)) return false;
  if (server->hCertStore != nullptr) CertAddStoreToCollection(pool.get(), server->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* raw = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, pool.get(), &para, 0, nullptr, &raw)) {
    return false;
  }
  const ChainPtr chain(raw);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return false;
  // Every fault but the root's absence from the system's store counts.
  if ((chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT}) != 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool ours = false;
  for (const CERT_CONTEXT* ca = CertEnumCertificatesInStore(authorities, nullptr); ca != nullptr;
       ca = CertEnumCertificatesInStore(authorities, ca)) {
    ours |=
        ca->cbCertEncoded == root->cbCertEncoded &&
        std::equal(ca->pbCertEncoded, ca->pbCertEncoded + ca->cbCertEncoded, root->pbCertEncoded);
  }
  if (!ours) return false;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was matched above
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

// ---------------------------------------------------------------------------------------------
// One request handle and its asynchronous operations, as the status callback reports them.
//
// The handle is closed once, by whichever side gets there first: the call (done, failed,
// stopped or out of time), or the callback refusing the server's certificate. A closed handle's
// pending operation may still complete some time later on WinHTTP's side (wine ends it only
// when the server answers or its receive time-out passes), so the call does not wait for it: the
// object keeps itself alive until WinHTTP's last word on the handle (HANDLE_CLOSING), and the
// buffer a pending read writes into lives as long.

class Request {
 public:
  // A request for `address` on `connection`; null when WinHTTP refuses it (GetLastError says why).
  static std::shared_ptr<Request> open(HINTERNET connection, const Address& address,
                                       HCERTSTORE authorities) {
    auto request = std::make_shared<Request>(Private{}, authorities, address.host);
    HINTERNET handle = WinHttpOpenRequest(connection, L"GET", address.path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (handle == nullptr) return nullptr;
    // Every later callback of the handle, the last one included, finds this object.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(request.get());
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      const DWORD error = GetLastError();
      WinHttpCloseHandle(handle);  // its callbacks carry no context: none reaches the object
      SetLastError(error);
      return nullptr;
    }
    request->handle_ = handle;
    request->self_ = request;
    return request;
  }

  struct Private {};
  Request(Private, HCERTSTORE authorities, std::wstring host)
      : authorities_(authorities), host_(std::move(host)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  HINTERNET handle() const { return handle_; }

  // Closes the handle; a pending operation then ends, now or later.
  void close() {
    if (!closing_.exchange(true)) WinHttpCloseHandle(handle_);
  }

  // Called before an operation starts.
  void arm() {
    std::lock_guard lock(mutex_);
    done_ = false;
    error_ = 0;
    bytes_ = 0;
  }

  // What the completion said: an error code (0: none) and the bytes read.
  struct Outcome {
    DWORD error;
    DWORD bytes;
  };

  // Waits for the completion until `until`, or until a stop is requested. Nothing: not yet.
  std::optional<Outcome> wait(Clock::time_point until, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, stop, until, [&] { return done_; })) return std::nullopt;
    return Outcome{error_, bytes_};
  }

  // The server's certificate did not pass the check against the tests' authority.
  bool certificate_refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  std::array<char, kReadSize>& buffer() { return buffer_; }

  static void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                 DWORD length) {
    if (context == 0) return;  // the session and connection handles
    reinterpret_cast<Request*>(context)->on(handle, status, info, length);
  }

 private:
  void on(HINTERNET handle, DWORD status, void* info, DWORD length) {
    // Declared first, destroyed last: may hold the final reference to this object.
    std::shared_ptr<Request> last;
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
      if (authorities_ == nullptr) return;
      // The connection is up and its handshake done; nothing of the request went out yet.
      const CERT_CONTEXT* raw = nullptr;
      DWORD size = sizeof raw;
      const bool have =
          WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) && raw;
      const CertPtr server(raw);
      if (have && chains_to(authorities_, server.get(), host_)) return;
      {
        std::lock_guard lock(mutex_);
        refused_ = true;
      }
      // Closing the handle makes the pending send fail.
      if (!closing_.exchange(true)) WinHttpCloseHandle(handle);
      return;
    }
    std::lock_guard lock(mutex_);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        done_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        done_ = true;
        bytes_ = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        done_ = true;
        error_ = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (error_ == 0) error_ = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        if (!done_) {  // a pending operation never completes now
          done_ = true;
          error_ = ERROR_WINHTTP_OPERATION_CANCELLED;
        }
        changed_.notify_all();
        last = std::move(self_);  // released once the lock is
        return;
      default:
        return;
    }
    changed_.notify_all();
  }

  HCERTSTORE authorities_;
  std::wstring host_;
  HINTERNET handle_ = nullptr;
  std::shared_ptr<Request> self_;  // WinHTTP's hold on the object, until HANDLE_CLOSING
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool done_ = false;
  DWORD error_ = 0;
  DWORD bytes_ = 0;
  bool refused_ = false;
  std::array<char, kReadSize> buffer_;
};

// The bytes of the last `window` of a transfer, to hold it to the low-speed limit.
class SpeedWatch {
 public:
  SpeedWatch(const TransferLimits& limits, Clock::time_point start)
      : limits_(limits), start_(start) {}

  void received(std::size_t bytes, Clock::time_point now) {
    arrivals_.emplace_back(now, bytes);
    in_window_ += bytes;
  }

  // True when the transfer has run a whole window and got less than the limit asks for in it.
  bool too_slow(Clock::time_point now) {
    const auto window = std::chrono::duration_cast<Clock::duration>(limits_.low_speed_time);
    while (!arrivals_.empty() && arrivals_.front().first <= now - window) {
      in_window_ -= arrivals_.front().second;
      arrivals_.pop_front();
    }
    if (now - start_ < window) return false;
    return in_window_ < std::uint64_t{limits_.low_speed_bytes} *
                            static_cast<std::uint64_t>(limits_.low_speed_time.count());
  }

  std::string text() const {
    return "the transfer was slower than " + std::to_string(limits_.low_speed_bytes) +
           " bytes per second for " + std::to_string(limits_.low_speed_time.count()) + " s";
  }

 private:
  TransferLimits limits_;
  Clock::time_point start_;
  std::deque<std::pair<Clock::time_point, std::size_t>> arrivals_;
  std::uint64_t in_window_ = 0;
};

// ---------------------------------------------------------------------------------------------

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) {
    auto session = open_session(std::nullopt);
    if (!session) {
      setup_error_ = session.error();
      return;
    }
    session_ = std::move(*session);
    if (options.extra_ca_file) {
      authorities_ = load_authorities(*options.extra_ca_file);
      if (!authorities_) {
        setup_error_ = "no certificate authority could be read from " +
                       to_utf8(options.extra_ca_file->wstring());
      }
    }
  }

  std::expected<long, HttpError> get(const HttpRequest& request, HttpSink& sink,
                                     std::stop_token stop) override {
    if (!setup_error_.empty()) return std::unexpected(transport(setup_error_));
    // A proxy is a session's setting: a call through one has a session of its own.
    Handle own_session;
    if (request.proxy) {
      auto session = open_session(request.proxy);
      if (!session) return std::unexpected(transport(session.error()));
      own_session = std::move(*session);
    }
    HINTERNET session = own_session ? own_session.get() : session_.get();
    const auto start = Clock::now();
    const auto deadline = request.timeout ? start + *request.timeout : Clock::time_point::max();
    Headers headers = request.headers;
    std::string url = request.url;
    std::optional<Address> previous;
    for (int redirects = 0;; ++redirects) {
      if (!is_https(url)) {
        return std::unexpected(
            HttpError{HttpError::Kind::kInsecure, "only HTTPS addresses are reached: " + url});
      }
      const auto address = crack(url);
      if (!address) return std::unexpected(transport("the address is not valid: " + url));
      if (previous && !same_origin(*previous, *address)) {
        // Credentials given for one server are not handed to another.
        std::erase_if(headers, [](const auto& h) {
          return _stricmp(h.first.c_str(), "Authorization") == 0 ||
                 _stricmp(h.first.c_str(), "Cookie") == 0;
        });
      }
      std::optional<std::string> location;
      auto status = exchange(session, *address, request, headers, deadline, stop, sink, location);
      if (!status || !location) return status;
      if (redirects == kMaxRedirects) {
        return std::unexpected(
            transport("more than " + std::to_string(kMaxRedirects) + " redirects"));
      }
      url = resolve(url, *location);
      previous = address;
    }
  }

 private:
  // A session through the user's proxy, as the web view goes: WinHTTP's automatic proxy (the
  // user's settings, their script and discovery; Windows 8.1 on), else the fixed proxy of the
  // user's Internet settings, else the machine-wide setting. No agent string: the caller's
  // User-Agent header is the one sent.
  static HINTERNET open_user_session() {
    if (HINTERNET automatic =
            WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC))
      return automatic;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    std::wstring proxy, bypass;
    if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
      if (user.lpszProxy != nullptr) proxy = user.lpszProxy;
      if (user.lpszProxyBypass != nullptr) bypass = user.lpszProxyBypass;
      for (LPWSTR text : {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass})
        if (text != nullptr) GlobalFree(text);
    }
    if (!proxy.empty()) {
      return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                         bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                         WINHTTP_FLAG_ASYNC);
    }
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }

  // An asynchronous session whose handles report to Request::on_status, through `proxy` when
  // given (else the user's proxy), with TLS 1.2 or later.
  static std::expected<Handle, std::string> open_session(const std::optional<std::string>& proxy) {
    const std::wstring proxy_name = proxy ? to_wide(*proxy) : std::wstring();
    Handle session(proxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_name.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                         : open_user_session());
    if (!session) {
      if (proxy) {
        return std::unexpected("the proxy " + *proxy +
                               " was not accepted: " + winhttp_text(GetLastError()));
      }
      return std::unexpected("WinHttpOpen failed: " + winhttp_text(GetLastError()));
    }
    if (WinHttpSetStatusCallback(session.get(), &Request::on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return std::unexpected("WinHttpSetStatusCallback failed: " + winhttp_text(GetLastError()));
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      // Systems without TLS 1.3 in WinHTTP refuse the pair: TLS 1.2 alone then.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
    }
    return session;
  }

  // One request and its answer. A redirect sets `location` and hands nothing to the sink.
  std::expected<long, HttpError> exchange(HINTERNET session, const Address& address,
                                          const HttpRequest& request, const Headers& headers,
                                          Clock::time_point deadline, const std::stop_token& stop,
                                          HttpSink& sink,
                                          std::optional<std::string>& location) const {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    const Handle connection(WinHttpConnect(session, address.host.c_str(), address.port, 0));
    if (!connection) {
      return std::unexpected(transport("WinHttpConnect failed: " + winhttp_text(GetLastError())));
    }
    const auto opened = Request::open(connection.get(), address, authorities_.get());
    if (!opened) {
      return std::unexpected(
          transport("WinHttpOpenRequest failed: " + winhttp_text(GetLastError())));
    }
    Request& req = *opened;
    // Declared after the connection: the request is closed before it.
    struct CloseOnExit {
      Request& request;
      ~CloseOnExit() { request.close(); }
    } close_on_exit{req};
    if (auto set = configure(req.handle(), request); !set) return std::unexpected(set.error());

    std::wstring header_block;
    for (const auto& [name, value] : headers) {
      header_block += to_wide(name) + L": " + to_wide(value) + L"\r\n";
    }

    // Waits for the operation just started. The connect time-out bounds the send (name lookup,
    // connection, handshake); the low-speed limit bounds what follows it.
    const auto connect_deadline = Clock::now() + request.limits.connect_timeout;
    std::optional<SpeedWatch> speed;
    auto await = [&](BOOL started) -> std::expected<DWORD, HttpError> {
      if (!started) return std::unexpected(transport(winhttp_text(GetLastError())));
      for (;;) {
        const auto now = Clock::now();
        std::optional<HttpError> ended;
        if (now >= deadline) {
          ended = transport("the transfer took longer than " +
                            std::to_string(request.timeout->count()) + " ms");
        } else if (!speed && now >= connect_deadline) {
          ended = transport("no connection within " +
                            std::to_string(request.limits.connect_timeout.count()) + " ms");
        } else if (speed && speed->too_slow(now)) {
          ended = transport(speed->text());
        }
        if (ended) {
          req.close();
          return std::unexpected(*ended);
        }
        auto until = std::min(deadline, now + kTick);
        if (!speed) until = std::min(until, connect_deadline);
        const auto outcome = req.wait(until, stop);
        if (stop.stop_requested()) {
          req.close();
          return std::unexpected(cancelled());
        }
        if (!outcome) continue;
        if (req.certificate_refused()) {
          return std::unexpected(transport("the server's certificate is not trusted"));
        }
        if (outcome->error != 0) return std::unexpected(transport(winhttp_text(outcome->error)));
        if (speed) speed->received(outcome->bytes, Clock::now());
        return outcome->bytes;
      }
    };

    req.arm();
    const auto sent = await(WinHttpSendRequest(
        req.handle(), header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
        static_cast<DWORD>(header_block.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
        reinterpret_cast<DWORD_PTR>(&req)));
    if (!sent) return std::unexpected(sent.error());
    speed.emplace(request.limits, Clock::now());
    req.arm();
    const auto head = await(WinHttpReceiveResponse(req.handle(), nullptr));
    if (!head) return std::unexpected(head.error());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(transport("the answer has no status"));
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (auto target = header(req.handle(), WINHTTP_QUERY_LOCATION)) {
        location = to_utf8(*target);
        return static_cast<long>(status);
      }
    }

    std::optional<std::uint64_t> announced;
    if (const auto length = header(req.handle(), WINHTTP_QUERY_CONTENT_LENGTH)) {
      announced = decimal(*length);
    }
    if (announced && request.max_body && *announced > *request.max_body) {
      return std::unexpected(too_large());
    }
    if (!sink.response(static_cast<long>(status), announced)) {
      return std::unexpected(HttpError{HttpError::Kind::kCancelled, "refused by the sink"});
    }

    std::uint64_t received = 0;
    for (;;) {
      req.arm();
      const auto read = await(WinHttpReadData(req.handle(), req.buffer().data(),
                                              static_cast<DWORD>(req.buffer().size()), nullptr));
      if (!read) return std::unexpected(read.error());
      const DWORD n = *read;
      if (n == 0) break;
      if (request.max_body && n > *request.max_body - received) {
        return std::unexpected(too_large());
      }
      received += n;
      if (!sink.chunk({reinterpret_cast<const std::uint8_t*>(req.buffer().data()), n})) {
        return std::unexpected(cancelled());
      }
    }
    return static_cast<long>(status);
  }

  // Per-request settings: no redirects of WinHTTP's own, its time-outs, and the tests'
  // authority.
  std::expected<void, HttpError> configure(HINTERNET handle, const HttpRequest& request) const {
    auto set = [&](DWORD option, DWORD value, const char* what) -> std::expected<void, HttpError> {
      if (WinHttpSetOption(handle, option, &value, sizeof value)) return {};
      return std::unexpected(transport(std::string("WinHttpSetOption(") + what +
                                       ") failed: " + winhttp_text(GetLastError())));
    };
    if (auto r = set(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER,
                     "redirect policy");
        !r) {
      return r;
    }
    // WinHTTP's own send and receive time-outs only back the call's limits up: a closed request
    // whose operation is still pending on a silent server ends by them at the latest.
    auto ms = [](auto duration) {
      return static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), 1,
          std::numeric_limits<int>::max()));
    };
    const int connect_ms = ms(request.limits.connect_timeout);
    int io_ms = 0;  // none
    if (request.limits.low_speed_bytes > 0) io_ms = ms(request.limits.low_speed_time);
    if (request.timeout)
      io_ms = io_ms == 0 ? ms(*request.timeout) : std::min(io_ms, ms(*request.timeout));
    if (!WinHttpSetTimeouts(handle, connect_ms, connect_ms, io_ms, io_ms)) {
      return std::unexpected(
          transport("WinHttpSetTimeouts failed: " + winhttp_text(GetLastError())));
    }
    if (authorities_) {
      // The system does not know the tests' authority: its verdict on that one point is left
      // out, and the status callback checks the chain against the authority before the request
      // is written. The system still checks names, dates and usage as well.
      if (auto r =
              set(WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA, "security flags");
          !r) {
        return r;
      }
    }
    return {};
  }

  static std::optional<std::wstring> header(HINTERNET handle, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
  }

  Handle session_;
  StorePtr authorities_;
  std::string setup_error_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<WinHttpClient>(std::move(options));
}

}  // namespace update
