// The updater's HTTPS client on Windows is not part of this build yet: every request fails with
// a plain text, so a page's update check is answered with that text instead of a result.
#include "update/http.h"

namespace update {
namespace {

class MissingClient final : public HttpClient {
 public:
  std::expected<long, HttpError> get(const HttpRequest&, HttpSink&, std::stop_token) override {
    return std::unexpected(
        HttpError{HttpError::Kind::kTransport, "this build has no HTTPS client for the updater"});
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions) {
  return std::make_unique<MissingClient>();
}

}  // namespace update
