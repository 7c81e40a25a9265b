// The updater's HTTP client on Linux: libcurl, HTTPS only, redirects included.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "update/http.h"

namespace update {
namespace {

using CurlPtr = std::unique_ptr<CURL, decltype([](CURL* c) { curl_easy_cleanup(c); })>;
using ListPtr =
    std::unique_ptr<curl_slist, decltype([](curl_slist* l) { curl_slist_free_all(l); })>;

// State shared by get() and the two callbacks during one transfer. sink_refused and too_large
// record why on_write stopped, since curl itself reports just a write error; get() reads them
// afterwards to choose the error kind.
struct Transfer {
  CURL* curl = nullptr;
  HttpSink* sink = nullptr;
  std::stop_token stop;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  bool responded = false;
  bool sink_refused = false;
  bool too_large = false;

  // Hands the final response's head to the sink once, unless its announced length is already
  // past the bound.
  bool respond() {
    // Later calls repeat the first verdict, so on_write can ask for each block and get() once more
    // at the end without the sink seeing a second head.
    if (responded) return !sink_refused && !too_large;
    responded = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports -1 when no length was announced; announced then stays empty and on_write alone
    // enforces the bound, block by block.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    if (announced && max_body && *announced > *max_body) {
      too_large = true;
      return false;
    }
    sink_refused = !sink->response(status, announced);
    return !sink_refused;
  }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->respond()) return CURL_WRITEFUNC_ERROR;
  // Compared by subtraction so that no sum can overflow; received never exceeds max_body, so the
  // difference cannot wrap either. With a bound of 100 and 90 bytes received, a block of 10 passes
  // and a block of 11 is refused whole.
  if (t->max_body && n > *t->max_body - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (!t->sink->chunk({reinterpret_cast<const std::uint8_t*>(data), n})) {
    t->sink_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which get()
  // reports as kCancelled.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // Blocks until the transfer ends, feeding the sink from the callbacks. An HTTP error status is
  // not a failure here: a 404 is returned as a value, and its body goes through the sink like any
  // other.
  std::expected<long, HttpError> get(const HttpRequest& request, HttpSink& sink,
                                     std::stop_token stop) override {
    CurlPtr curl(curl_easy_init());
    if (!curl)
      return std::unexpected(HttpError{HttpError::Kind::kTransport, "curl_easy_init failed"});
    CURL* c = curl.get();

    ListPtr headers;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      // On failure the old list is left intact and still owned by headers. On success a non-empty
      // list keeps the same head, so reset() without the release() before it would free the list
      // just extended.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) return std::unexpected(HttpError{HttpError::Kind::kTransport, "out of memory"});
      (void)headers.release();
      headers.reset(grown);
    }

    Transfer transfer{c, &sink, stop, request.max_body};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Curl calls the progress function only while NOPROGRESS is 0; without this a stop request
    // would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // Keeps curl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.limits.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.limits.low_speed_time.count()));
    if (request.max_body) {
      // Lets curl refuse an announced length early too; the write callback bounds the rest.
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(
                           *request.max_body, std::numeric_limits<curl_off_t>::max())));
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (request.timeout) {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    }
    // With no proxy set here, curl still follows proxy environment variables such as https_proxy.
    if (request.proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
    }
    // CAINFO replaces curl's default bundle and the null CAPATH drops the default directory, so
    // the server's chain has to lead to a certificate in this file.
    if (options_.extra_ca_file) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    const CURLcode rc = curl_easy_perform(c);
    // Tested before the general codes, because a block over the bound also surfaces as
    // CURLE_WRITE_ERROR.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(HttpError{HttpError::Kind::kTooLarge, "the response is too large"});
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return std::unexpected(HttpError{HttpError::Kind::kInsecure, error});
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_WRITE_ERROR && transfer.sink_refused)) {
      return std::unexpected(HttpError{HttpError::Kind::kCancelled, "cancelled"});
    }
    if (rc != CURLE_OK) {
      return std::unexpected(
          HttpError{HttpError::Kind::kTransport, error[0] ? error : curl_easy_strerror(rc)});
    }
    // A response without a body (204, an empty 200) reaches the sink here.
    if (!transfer.respond()) {
      if (transfer.too_large) {
        return std::unexpected(HttpError{HttpError::Kind::kTooLarge, "the response is too large"});
      }
      return std::unexpected(HttpError{HttpError::Kind::kCancelled, "refused by the sink"});
    }
    // After redirects this is the status of the last response.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  const HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace update
