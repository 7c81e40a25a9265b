/*
 * Finds, downloads and verifies updates, handing the page numeric ids instead of the objects
 * themselves. check asks the endpoint for a release and stores the chosen package under a rid;
 * download takes that rid, fetches the package, verifies its signature and stores the bytes under
 * a second rid. Sinks receive the HTTP answer while it arrives and can refuse it by its status.
 * Both maps and the id counter are shared between calls and guarded by one mutex, which is not
 * held during network traffic.
 */
#include "update/updater.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "update/minisign.h"
#include "update/texts.h"

namespace update {
namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string bad_rid(Rid rid) {
  std::string s(text::kBadRid);
  // The 5 is the length of "{rid}". The text must contain that placeholder, otherwise find returns
  // npos and replace throws.
  s.replace(s.find("{rid}"), 5, std::to_string(rid));
  return s;
}

class CollectSink : public HttpSink {
 public:
  bool response(long status, std::optional<std::uint64_t>) override {
    status_ = status;
    // False stops the transfer, and the client then reports kCancelled, the same kind as a real
    // cancellation.
    return status >= 200 && status <= 299;
  }
  bool chunk(std::span<const std::uint8_t> bytes) override {
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

class DownloadSink : public HttpSink {
 public:
  // Keeps a reference to the callback, which must outlive the sink; download's own parameter does.
  explicit DownloadSink(const EventSink& on_event) : on_event_(on_event) {}
  bool response(long status, std::optional<std::uint64_t> length) override {
    if (status < 200 || status > 299) {
      refused = status;
      return false;
    }
    // contentLength stays null when the server declares no length, so the key is present either
    // way.
    nlohmann::ordered_json data = {{"contentLength", nullptr}};
    if (length) data["contentLength"] = *length;
    // The length is only the server's claim. Up to 256 MiB (268435456 bytes) is reserved at once;
    // beyond that the buffer grows with the chunks that really arrive.
    if (length && *length <= kReserveLimit) bytes_.reserve(static_cast<std::size_t>(*length));
    emit({{"event", "Started"}, {"data", data}});
    return true;
  }
  bool chunk(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    emit({{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
    return true;
  }
  void finished() { emit({{"event", "Finished"}}); }
  Bytes take() { return std::move(bytes_); }
  // Lets download tell a refused status from a cancellation by the user.
  std::optional<long> refused;  // a status outside 2xx

 private:
  static constexpr std::uint64_t kReserveLimit = 256ull << 20;
  void emit(const nlohmann::ordered_json& message) {
    if (on_event_) on_event_(message.dump());
  }
  const EventSink& on_event_;
  Bytes bytes_;
};

}  // namespace

// A page header replaces the default of the same name: "user-agent" from the page removes
// "User-Agent". Repeated names within `page` are all kept.
Headers merge_headers(Headers defaults, const Headers& page) {
  for (const auto& [name, value] : page) {
    std::erase_if(defaults, [&](const auto& h) { return same_name(h.first, name); });
  }
  defaults.insert(defaults.end(), page.begin(), page.end());
  return defaults;
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {}

std::string Updater::user_agent() const {
  return "quorvane-updater/" + config_.build.current_version;
}

Result<nlohmann::ordered_json> Updater::check(const CheckOptions& options, std::stop_token stop) {
  if (!is_https(config_.endpoint)) return base::fail(std::string(text::kInsecureEndpoint));
  const auto current = parse_version(config_.build.current_version);
  if (!current) return base::fail(current.error());

  HttpRequest request{expand_endpoint(config_.endpoint, config_.build),
                      merge_headers({{"Accept", "application/json"}, {"User-Agent", user_agent()}},
                                    options.headers),
                      options.timeout, options.proxy};
  CollectSink sink;
  const auto status = http_->get(request, sink, stop);
  if (!status) {
    switch (status.error().kind) {
      case HttpError::Kind::kInsecure:
        return base::fail(std::string(text::kInsecureEndpoint));
      case HttpError::Kind::kCancelled:
        // Only a requested stop is reported as cancelled; a refusal by the sink falls through to
        // the general error.
        if (stop.stop_requested()) return base::fail(std::string(text::kCancelled));
        break;  // the sink refused a status outside 2xx: the endpoint failed
      case HttpError::Kind::kTransport:
        break;
    }
    return base::fail(std::string(text::kNoValidRelease));
  }
  // 204 passes the sink as a 2xx status but has no body to parse; null tells the page there is no
  // update.
  if (*status == 204) return nlohmann::ordered_json(nullptr);
  if (*status < 200 || *status > 299) return base::fail(std::string(text::kNoValidRelease));

  auto release = parse_release(sink.body());
  if (!release) return base::fail(release.error());
  const auto keys = platform_keys(config_.build, options.target);
  // Chosen before the versions are compared, so a release without a fitting package is an error
  // even when it would not be offered.
  auto package = choose_package(*release, keys, options.target.has_value());
  if (!package) return base::fail(package.error());
  if (!should_offer(*current, release->version, options.allow_downgrades)) {
    return nlohmann::ordered_json(nullptr);
  }

  // Proxy and timeout are kept with the package, so that download can use them later.
  const Rid rid = add(std::make_shared<const Update>(
      Update{release->version_text, std::move(*package), options.proxy, options.timeout}));
  nlohmann::ordered_json description;
  description["rid"] = rid;
  description["currentVersion"] = config_.build.current_version;
  description["version"] = release->version_text;
  description["date"] = release->pub_date ? nlohmann::ordered_json(*release->pub_date) : nullptr;
  description["body"] = release->notes ? nlohmann::ordered_json(*release->notes) : nullptr;
  description["rawJson"] = std::move(release->raw);
  return description;
}

Result<Rid> Updater::download(Rid rid, const DownloadOptions& options, const EventSink& on_event,
                              std::stop_token stop) {
  auto found = update(rid);
  if (!found) return base::fail(found.error());
  // `found` shares ownership, so the entry stays alive here even if drop removes it during the
  // transfer.
  const Update& up = **found;
  // The address comes from the service's answer; it must be HTTPS as well.
  if (!is_https(up.package.url)) return base::fail(std::string(text::kInsecureEndpoint));

  HttpRequest request{
      up.package.url,
      merge_headers({{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}},
                    options.headers),
      options.timeout ? options.timeout : up.timeout, up.proxy};
  DownloadSink sink(on_event);
  const auto status = http_->get(request, sink, stop);
  // Tested before `status`, because a refusal also arrives as kCancelled and would hide the status
  // code.
  if (sink.refused) {
    return base::fail(std::string(text::kDownloadStatus) + std::to_string(*sink.refused));
  }
  if (!status) {
    switch (status.error().kind) {
      case HttpError::Kind::kInsecure:
        return base::fail(std::string(text::kInsecureEndpoint));
      case HttpError::Kind::kCancelled:
        return base::fail(std::string(text::kCancelled));
      case HttpError::Kind::kTransport:
        return base::fail(std::string(text::kDownloadFailed) + status.error().text);
    }
  }
  if (*status < 200 || *status > 299) {
    return base::fail(std::string(text::kDownloadStatus) + std::to_string(*status));
  }
  // Marks the end of the transfer, not of the checks: the page can see Finished and still get a
  // signature error.
  sink.finished();

  auto bytes = std::make_shared<const Bytes>(sink.take());
  // The bytes get a rid only after the signature matches, so a failed check leaves nothing stored.
  if (auto verified = verify_minisign(*bytes, up.package.signature, config_.public_key);
      !verified) {
    return base::fail(verified.error());
  }
  return add(std::move(bytes));
}

// The pointer is copied under the lock and used without it. A rid from download is unknown here,
// as it lives in the other map.
Result<std::shared_ptr<const Update>> Updater::update(Rid rid) const {
  std::lock_guard lock(mutex_);
  const auto it = updates_.find(rid);
  if (it == updates_.end()) return base::fail(bad_rid(rid));
  return it->second;
}

Result<std::shared_ptr<const Bytes>> Updater::bytes(Rid rid) const {
  std::lock_guard lock(mutex_);
  const auto it = bytes_.find(rid);
  if (it == bytes_.end()) return base::fail(bad_rid(rid));
  return it->second;
}

bool Updater::drop(Rid rid) {
  std::lock_guard lock(mutex_);
  // The sum makes both erasures run. Since the maps share one counter, a rid is in at most one of
  // them.
  return updates_.erase(rid) + bytes_.erase(rid) > 0;
}

Rid Updater::add(std::shared_ptr<const Update> update) {
  std::lock_guard lock(mutex_);
  // Takes the lock itself, so a caller must not hold it. One counter serves both overloads, which
  // keeps rids unique across the maps.
  const Rid rid = next_rid_++;
  updates_.emplace(rid, std::move(update));
  return rid;
}

Rid Updater::add(std::shared_ptr<const Bytes> bytes) {
  std::lock_guard lock(mutex_);
  const Rid rid = next_rid_++;
  bytes_.emplace(rid, std::move(bytes));
  return rid;
}

}  // namespace update
