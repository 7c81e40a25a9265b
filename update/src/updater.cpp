/*
 * Checks an HTTPS endpoint for a newer release, then downloads and verifies its package. A
 * successful check stores the chosen package as an Update and answers with a description that
 * carries its rid. The download takes that rid, streams the bytes through a sink into a new file,
 * verifies the signature and stores the result under a second rid. Both maps and the rid counter
 * share one mutex, which is held for map access only and not during a transfer.
 */
#include "update/updater.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "update/minisign.h"
#include "update/private_dir.h"
#include "update/texts.h"

namespace update {
namespace {

// The sizes are compared first because this form of std::equal reads b for the whole length of a.
// The casts matter too: std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string bad_rid(Rid rid) {
  return text::fill(text::kBadRid, "{rid}", std::to_string(rid));
}

class CollectSink : public HttpSink {
 public:
  // Refusing here keeps an error page out of the body. The client reports the refusal as
  // kCancelled, the same kind as a stop request, so check() consults the stop token to tell them
  // apart.
  bool response(long status, std::optional<std::uint64_t>) override {
    status_ = status;
    return status >= 200 && status <= 299;
  }
  bool chunk(std::span<const std::uint8_t> bytes) override {
    // No size limit is applied here; the request's kMaxDescription bounds what arrives.
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

// Writes the package into its file as it arrives; nothing of it stays in memory.
class DownloadSink : public HttpSink {
 public:
  DownloadSink(const EventSink& on_event, NewFile& file) : on_event_(on_event), file_(file) {}
  bool response(long status, std::optional<std::uint64_t> length) override {
    if (status < 200 || status > 299) {
      // Kept because the client's own error says only that the transfer was cancelled, not which
      // status caused it.
      refused = status;
      return false;
    }
    // The key is present even when the length is unknown; its value is then null.
    nlohmann::ordered_json data = {{"contentLength", nullptr}};
    if (length) data["contentLength"] = *length;
    emit({{"event", "Started"}, {"data", data}});
    return true;
  }
  bool chunk(std::span<const std::uint8_t> bytes) override {
    if (!file_.write(bytes)) {
      write_failed = true;
      return false;
    }
    // Sent after the write succeeded, with the size of this piece and not a running total: pieces
    // of 1000 and 500 bytes report 1000, then 500.
    emit({{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
    return true;
  }
  // Called once the file is closed but before its signature is checked, so this event does not
  // mean the package was accepted.
  void finished() { emit({{"event", "Finished"}}); }
  std::optional<long> refused;  // a status outside 2xx
  bool write_failed = false;

 private:
  void emit(const nlohmann::ordered_json& message) {
    if (on_event_) on_event_(message.dump());
  }
  // Both are references: the listener and the file must outlive the sink.
  const EventSink& on_event_;
  NewFile& file_;
};

}  // namespace

// A page header replaces the defaults of the same name in any case: with defaults Accept and
// User-Agent, a page's "accept" leaves User-Agent followed by "accept". Names repeated within the
// page's own list are all kept.
Headers merge_headers(Headers defaults, const Headers& page) {
  for (const auto& [name, value] : page) {
    std::erase_if(defaults, [&](const auto& h) { return same_name(h.first, name); });
  }
  defaults.insert(defaults.end(), page.begin(), page.end());
  return defaults;
}

namespace {
// The error_code form keeps a failed lookup from throwing out of the constructor.
UpdaterConfig with_temp_parent(UpdaterConfig config) {
  if (config.temp_parent.empty()) {
    std::error_code ec;
    config.temp_parent = std::filesystem::temp_directory_path(ec);
  }
  return config;
}
}  // namespace

Updater::Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http)
    : config_(with_temp_parent(std::move(config))), http_(std::move(http)) {}

std::string Updater::user_agent() const {
  return "quorvane-updater/" + config_.build.current_version;
}

// A null result means there is nothing to offer, either by a 204 or by the version comparison;
// failures come back as errors. Each offer gets a new rid and leaves earlier ones valid.
Result<nlohmann::ordered_json> Updater::check(const CheckOptions& options, std::stop_token stop) {
  if (!is_https(config_.endpoint)) return base::fail(std::string(text::kInsecureEndpoint));
  const auto current = parse_version(config_.build.current_version);
  if (!current) return base::fail(current.error());

  HttpRequest request{expand_endpoint(config_.endpoint, config_.build),
                      merge_headers({{"Accept", "application/json"}, {"User-Agent", user_agent()}},
                                    options.headers),
                      options.timeout.value_or(config_.check_timeout),
                      options.proxy,
                      config_.limits,
                      kMaxDescription};
  CollectSink sink;
  const auto status = http_->get(request, sink, stop);
  if (!status) {
    switch (status.error().kind) {
      case HttpError::Kind::kInsecure:
        return base::fail(std::string(text::kInsecureEndpoint));
      case HttpError::Kind::kTooLarge:
        return base::fail(std::string(text::kDescriptionTooLarge));
      case HttpError::Kind::kCancelled:
        if (stop.stop_requested()) return base::fail(std::string(text::kCancelled));
        break;  // the sink refused a status outside 2xx: the endpoint failed
      case HttpError::Kind::kTransport:
        break;
    }
    return base::fail(std::string(text::kNoValidRelease));
  }
  // Must precede parsing: a 204 has no body to parse.
  if (*status == 204) return nlohmann::ordered_json(nullptr);
  if (*status < 200 || *status > 299) return base::fail(std::string(text::kNoValidRelease));

  auto release = parse_release(sink.body());
  if (!release) return base::fail(release.error());
  const auto keys = platform_keys(config_.build, options.target);
  // Chosen before the versions are compared, so a release with no usable package is an error even
  // when it would not be offered.
  auto package = choose_package(*release, keys, options.target.has_value());
  if (!package) return base::fail(package.error());
  if (!should_offer(*current, release->version, options.allow_downgrades)) {
    return nlohmann::ordered_json(nullptr);
  }

  // The proxy is remembered so that the download takes the same route as the check. Headers and
  // time-out are not; the download brings its own.
  const Rid rid = add(std::make_shared<const Update>(
      Update{release->version_text, std::move(*package), options.proxy}));
  nlohmann::ordered_json description;
  description["rid"] = rid;
  description["currentVersion"] = config_.build.current_version;
  description["version"] = release->version_text;
  description["date"] = release->pub_date ? nlohmann::ordered_json(*release->pub_date) : nullptr;
  description["body"] = release->notes ? nlohmann::ordered_json(*release->notes) : nullptr;
  description["rawJson"] = std::move(release->raw);
  return description;
}

// On failure no package rid is handed out, and the Update stays registered, so the same rid can be
// tried again.
Result<Rid> Updater::download(Rid rid, const DownloadOptions& options, const EventSink& on_event,
                              std::stop_token stop) {
  auto found = update(rid);
  if (!found) return base::fail(found.error());
  // `found` shares ownership, so this reference stays valid even if another thread drops the rid
  // during the transfer.
  const Update& up = **found;
  // The address comes from the service's answer; it must be HTTPS as well.
  if (!is_https(up.package.url)) return base::fail(std::string(text::kInsecureEndpoint));

  // The check's time-out bounded a small description; a package may take far longer, so a
  // download is bound by its own time-out (or the download default), and always by the
  // transfer limits.
  HttpRequest request{
      up.package.url,
      merge_headers({{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}},
                    options.headers),
      options.timeout.value_or(config_.download_timeout),
      up.proxy,
      config_.limits,
      config_.max_package};

  auto dir = make_private_dir(config_.temp_parent);
  if (!dir) return base::fail(dir.error());
  // Owns the folder from here on: every failure below removes it.
  auto package = std::make_shared<const DownloadedPackage>(*dir, *dir / "package");
  // Declared after `package` so that an early return closes the file before the folder is removed;
  // Windows would not delete it while this unshared handle is open.
  auto file = NewFile::create(package->file());
  if (!file) return base::fail(std::string(text::kDownloadFailed) + file.error());

  DownloadSink sink(on_event, *file);
  const auto status = http_->get(request, sink, stop);
  // The sink's own findings come before the client's error, which would show both as a
  // cancellation: a 404 is reported as status 404.
  if (sink.refused) {
    return base::fail(std::string(text::kDownloadStatus) + std::to_string(*sink.refused));
  }
  if (sink.write_failed) {
    return base::fail(std::string(text::kDownloadFailed) + "cannot write the package");
  }
  if (!status) {
    switch (status.error().kind) {
      case HttpError::Kind::kInsecure:
        return base::fail(std::string(text::kInsecureEndpoint));
      case HttpError::Kind::kCancelled:
        return base::fail(std::string(text::kCancelled));
      case HttpError::Kind::kTooLarge:
        return base::fail(
            text::fill(text::kPackageTooLarge, "{limit}", std::to_string(config_.max_package)));
      case HttpError::Kind::kTransport:
        return base::fail(std::string(text::kDownloadFailed) + status.error().text);
    }
  }
  if (*status < 200 || *status > 299) {
    return base::fail(std::string(text::kDownloadStatus) + std::to_string(*status));
  }
  // Closing comes before verification because the Windows file is opened without sharing and could
  // not be opened again until then.
  if (!file->close()) {
    return base::fail(std::string(text::kDownloadFailed) + "cannot write the package");
  }
  sink.finished();

  // The signature comes with the release, but the key comes from the configuration, so the
  // endpoint cannot pick the key it is judged by.
  if (auto verified =
          verify_minisign_file(package->file(), up.package.signature, config_.public_key);
      !verified) {
    return base::fail(verified.error());
  }
  return add(std::move(package));
}

// The returned pointer stays usable after the rid is dropped. A package's rid is unknown here, and
// an Update's rid is unknown to package().
Result<std::shared_ptr<const Update>> Updater::update(Rid rid) const {
  std::lock_guard lock(mutex_);
  const auto it = updates_.find(rid);
  if (it == updates_.end()) return base::fail(bad_rid(rid));
  return it->second;
}

Result<std::shared_ptr<const DownloadedPackage>> Updater::package(Rid rid) const {
  std::lock_guard lock(mutex_);
  const auto it = packages_.find(rid);
  if (it == packages_.end()) return base::fail(bad_rid(rid));
  return it->second;
}

// A rid is in at most one map. A package's folder outlives this call while another holder still
// has the pointer.
bool Updater::drop(Rid rid) {
  std::shared_ptr<const DownloadedPackage> dropped;  // its folder goes after the lock is left
  std::lock_guard lock(mutex_);
  const auto it = packages_.find(rid);
  if (it != packages_.end()) {
    // Moved out first; erasing the entry directly could delete the folder while the mutex is held.
    dropped = std::move(it->second);
    packages_.erase(it);
    return true;
  }
  return updates_.erase(rid) > 0;
}

// Both overloads draw on one counter, so a number never names both an Update and a package: if a
// check gets 5, a download right after it gets 6.
Rid Updater::add(std::shared_ptr<const Update> update) {
  std::lock_guard lock(mutex_);
  const Rid rid = next_rid_++;
  updates_.emplace(rid, std::move(update));
  return rid;
}

Rid Updater::add(std::shared_ptr<const DownloadedPackage> package) {
  std::lock_guard lock(mutex_);
  const Rid rid = next_rid_++;
  packages_.emplace(rid, std::move(package));
  return rid;
}

// Runs when the last holder lets go. Errors are ignored, since a destructor must not throw, so a
// file still in use can leave the folder behind.
DownloadedPackage::~DownloadedPackage() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace update
