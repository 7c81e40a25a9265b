#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

using base::Result;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"; empty when none
  std::string build;  // without the "+"; empty when none

  // Major, minor and patch as numbers; then the pre-release (a version without one ranks
  // above any with one); then the build part (none ranks below any). Identifiers of the last
  // two compare numerically when both are numbers, numbers rank below words, and a longer list
  // ranks above its own prefix.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

// Whether a package's own version names the offered one: the same text, or the same
// semantic version once Debian's pre-release mark "~" is read as "-".
[[nodiscard]] bool names_version(std::string_view package_version, std::string_view offered);

// Strict parse; the error names what is wrong.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

}  // namespace update
