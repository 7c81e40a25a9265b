#pragma once
// The updater's HTTP client seam. The Linux build uses libcurl (src/linux/update_curl.cpp);
// tests use fakes.
//
// Contract every client keeps:
// - The body reaches the caller only through the sink, piece by piece, as it arrives; the
//   client holds no copy of it (a package is streamed to a file, never held in memory).
// - `max_body` bounds the final response's body. An announced length above it ends the
//   transfer before the sink hears of the response; a body that grows past it ends the
//   transfer before the piece that would cross it reaches the sink. Both answer kTooLarge.
// - `connect_timeout` and the low-speed limit always apply; `timeout` (the whole transfer)
//   applies only when set. A transfer slower than `low_speed_bytes` per second for
//   `low_speed_time` in a row ends with kTransport.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace update {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds that hold for every transfer, whatever the page asks for.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30000};  // name lookup, connection and TLS
  std::uint32_t low_speed_bytes = 1024;              // bytes per second ...
  std::chrono::seconds low_speed_time{60};           // ... for this long in a row
};

struct HttpRequest {
  std::string url;
  Headers headers;  // sent in this order
  // The whole transfer, positive when set (the updater always sets one); none: no bound.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  TransferLimits limits;
  std::optional<std::uint64_t> max_body;  // bytes of the final response's body; none: no bound
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // Called once, when the final response's head is in (after redirects): its status and the
  // announced body length. Returning false ends the transfer without reading the body.
  virtual bool response(long status, std::optional<std::uint64_t> content_length) = 0;
  // One received piece of the body. Returning false aborts the transfer.
  virtual bool chunk(std::span<const std::uint8_t> bytes) = 0;
};

struct HttpError {
  enum class Kind {
    kInsecure,   // a non-HTTPS address, first or after a redirect
    kTransport,  // name lookup, connection, TLS, time-out ...; `text` says which
    kCancelled,  // the stop token was set, or the sink ended the transfer
    kTooLarge,   // the body was announced or grew past `max_body`
  };
  Kind kind;
  std::string text;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A GET; redirects are followed over HTTPS only. Answers the final status. May be called
  // from any thread, also concurrently. A stop request ends the transfer soon (kCancelled).
  virtual std::expected<long, HttpError> get(const HttpRequest& request, HttpSink& sink,
                                             std::stop_token stop) = 0;
};

struct HttpClientOptions {
  // A certificate authority file trusted instead of the system's. Only tests set it, to reach
  // a local server with a certificate made at test time.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The platform's client.
[[nodiscard]] std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

}  // namespace update
