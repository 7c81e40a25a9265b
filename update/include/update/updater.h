#pragma once
// The updater's operations, independent of pages and threads: check the service, download and
// verify a package, and the table of handles (rids) the page quotes between the operations.
// Every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "update/http.h"
#include "update/release.h"

namespace update {

using base::Result;
using Rid = std::uint32_t;
using Bytes = std::vector<std::uint8_t>;

// A release description is a few kilobytes; nothing honest comes near this.
inline constexpr std::uint64_t kMaxDescription = 1ull << 20;
// Far above any installer of this program, far below what would fill a disk.
inline constexpr std::uint64_t kMaxPackage = 512ull << 20;

// The longest time-out a page may ask for (whole milliseconds).
inline constexpr std::chrono::milliseconds kMaxTimeout{24ll * 60 * 60 * 1000};
// Whole-transfer bounds when the page gives none. The low-speed limit alone lets a server that
// sends just over 1 KiB a second hold a check for minutes and a download for days: a check
// carries a few kilobytes (1 MiB at most), a package tens of megabytes (512 MiB at most, which
// this bound lets through at about 150 KiB a second).
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{2 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDefaultDownloadTimeout{60 * 60 * 1000};

struct UpdaterConfig {
  BuildInfo build;
  std::string endpoint;     // template with placeholders
  std::string public_key;   // Base64 of the minisign public-key file
  TransferLimits limits{};  // for every request, whatever the page's time-out
  std::uint64_t max_package = kMaxPackage;
  // The whole transfer's bound when the page sets no time-out of its own.
  std::chrono::milliseconds check_timeout = kDefaultCheckTimeout;
  std::chrono::milliseconds download_timeout = kDefaultDownloadTimeout;
  std::filesystem::path temp_parent{};  // where downloads get their private folder; empty: the
                                        // system's temporary directory
};

struct CheckOptions {
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // none: the configured default
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

struct DownloadOptions {
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // none: the configured default
};

// An update found by check.
struct Update {
  std::string version;
  ChosenPackage package;
  std::optional<std::string> proxy;  // the check's, used again for the download
};

// A downloaded, verified package: one file in a private folder of its own. The folder goes
// away with the last owner.
class DownloadedPackage {
 public:
  DownloadedPackage(std::filesystem::path dir, std::filesystem::path file)
      : dir_(std::move(dir)), file_(std::move(file)) {}
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// Receives each progress message, serialised, in order.
using EventSink = std::function<void(std::string json)>;

class Updater {
 public:
  Updater(UpdaterConfig config, std::shared_ptr<HttpClient> http);

  // The update description ("rid", "currentVersion", "version", "date", "body", "rawJson", in
  // that order) or null when nothing is offered.
  [[nodiscard]] Result<nlohmann::ordered_json> check(const CheckOptions& options,
                                                     std::stop_token stop = {});

  // Downloads the update `rid` into a private folder, posting "Started", "Progress"...,
  // "Finished"; answers the handle of the verified package. A package that fails the
  // signature, or grows past the size bound, is removed. Without a time-out of its own the
  // download is bound by the configured download time-out and the transfer limits, never by
  // the check's time-out.
  [[nodiscard]] Result<Rid> download(Rid rid, const DownloadOptions& options,
                                     const EventSink& on_event, std::stop_token stop = {});

  [[nodiscard]] Result<std::shared_ptr<const Update>> update(Rid rid) const;
  [[nodiscard]] Result<std::shared_ptr<const DownloadedPackage>> package(Rid rid) const;
  // Drops a handle of either kind; false when there was none.
  bool drop(Rid rid);

  [[nodiscard]] std::string user_agent() const;
  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  Rid add(std::shared_ptr<const Update> update);
  Rid add(std::shared_ptr<const DownloadedPackage> package);

  const UpdaterConfig config_;
  const std::shared_ptr<HttpClient> http_;
  mutable std::mutex mutex_;
  Rid next_rid_ = 1;                                                  // guarded by mutex_
  std::map<Rid, std::shared_ptr<const Update>> updates_;              // guarded by mutex_
  std::map<Rid, std::shared_ptr<const DownloadedPackage>> packages_;  // guarded by mutex_
};

// The request headers: the defaults, then the page's, a page header replacing a default of
// the same name (names compared without regard to case).
[[nodiscard]] Headers merge_headers(Headers defaults, const Headers& page);

}  // namespace update
