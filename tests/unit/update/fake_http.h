#pragma once
// An HTTP client that answers from a table and records the requests.
#include <map>
#include <mutex>

#include "update/http.h"

namespace update_test {

struct FakeResponse {
  long status = 200;
  std::string body;
  std::optional<std::uint64_t> content_length;  // announced; defaults to none
  std::size_t chunk = 4;                        // body delivered in pieces of this size
  std::optional<update::HttpError> error;       // a failure instead of a response
};

class FakeHttp : public update::HttpClient {
 public:
  std::expected<long, update::HttpError> get(const update::HttpRequest& request,
                                             update::HttpSink& sink, std::stop_token) override {
    FakeResponse r;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      const auto it = responses.find(request.url);
      if (it == responses.end()) {
        return std::unexpected(
            update::HttpError{update::HttpError::Kind::kTransport, "Could not resolve host"});
      }
      r = it->second;
    }
    if (r.error) return std::unexpected(*r.error);
    // The bound on the body, as every client keeps it.
    const auto too_large =
        std::unexpected(update::HttpError{update::HttpError::Kind::kTooLarge, "too large"});
    if (request.max_body && r.content_length && *r.content_length > *request.max_body) {
      return too_large;
    }
    if (!sink.response(r.status, r.content_length)) {
      return std::unexpected(update::HttpError{update::HttpError::Kind::kCancelled, "refused"});
    }
    for (std::size_t i = 0; i < r.body.size(); i += r.chunk) {
      const auto piece = std::string_view(r.body).substr(i, r.chunk);
      if (request.max_body && i + piece.size() > *request.max_body) return too_large;
      if (!sink.chunk({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})) {
        return std::unexpected(update::HttpError{update::HttpError::Kind::kCancelled, "refused"});
      }
    }
    return r.status;
  }

  std::mutex mutex;
  std::map<std::string, FakeResponse> responses;
  std::vector<update::HttpRequest> requests;
};

}  // namespace update_test
