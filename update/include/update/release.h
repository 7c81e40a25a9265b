#pragma once
// The update service's side of a check: the request address, the release description it
// answers with, the package chosen for this build and whether it is offered.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "update/semver.h"

namespace update {

using base::Result;

// What this build is, as the service sees it.
struct BuildInfo {
  std::string current_version;  // "0.1.4"
  std::string target;           // operating system name: "linux", "windows"
  std::string arch;             // "x86_64"
  std::string bundle_type;      // "deb", "nsis", ... or "unknown"
};

// The endpoint template with every placeholder replaced, in plain and in percent-encoded form.
[[nodiscard]] std::string expand_endpoint(std::string_view templ, const BuildInfo& build);

// True when `url` uses HTTPS (the scheme compared without regard to case).
[[nodiscard]] bool is_https(std::string_view url);

// The platform keys tried for this build, in order ("linux-x86_64-deb", "linux-x86_64"); an
// explicit target is the only key.
[[nodiscard]] std::vector<std::string> platform_keys(const BuildInfo& build,
                                                     const std::optional<std::string>& target);

struct Package {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct Release {
  Version version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the service wrote it, checked as RFC 3339
  // Either per-platform packages or one package for every platform.
  std::optional<std::map<std::string, Package>> platforms;
  Package single;
  nlohmann::ordered_json raw;
};

// A real description nests three levels (platforms, key, package); anything that walks one
// recursively stays well within a thread's stack at this depth.
inline constexpr std::size_t kMaxDescriptionDepth = 128;

// Reads the service's 2xx body. Errors carry the texts of update/texts.h.
[[nodiscard]] Result<Release> parse_release(std::string_view body);

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", "...+02:00", fractions allowed); the
// error is the reason.
[[nodiscard]] Result<void> check_rfc3339(std::string_view text);

struct ChosenPackage {
  std::string key;  // the platform key that matched; empty for the single-package form
  std::string url;
  std::string signature;
};

// The first key whose package has both an address and a signature.
[[nodiscard]] Result<ChosenPackage> choose_package(const Release& release,
                                                   const std::vector<std::string>& keys,
                                                   bool explicit_target);

// Whether `offered` is offered to a build running `current`.
[[nodiscard]] bool should_offer(const Version& current, const Version& offered,
                                bool allow_downgrades);

}  // namespace update
