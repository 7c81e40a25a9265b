/*
 * Parses semantic versions, orders them and matches a package's version against an offered one.
 * parse_version() validates each identifier before a Version is returned, and the ordering
 * compares the stored identifier text directly. Numeric identifiers are compared as digit strings,
 * so their length is not limited by an integer type.
 */
#include "update/semver.h"

#include <algorithm>
#include <vector>

namespace update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Returns at least one part: "" gives one empty part and "1..2" gives "1", "" and "2". Callers
// detect empty identifiers this way.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return base::fail(std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0') {
    return base::fail(std::string(what) + " has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. For 18446744073709551615, the largest
    // value, the last digit 5 just passes; a 6 there is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return base::fail(std::string(what) + " is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Leading zeros are refused only when numeric_strict is set: "01" is an error in a pre-release but
// allowed in build metadata.
Result<void> check_identifiers(std::string_view s, std::string_view what, bool numeric_strict) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return base::fail("empty identifier in " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return base::fail("invalid character in " + std::string(what));
    }
    if (numeric_strict && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return base::fail("leading zero in " + std::string(what) + " identifier");
    }
  }
  return {};
}

// Compares two dot-separated identifier lists.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto as = split_dots(a);
  const auto bs = split_dots(b);
  for (std::size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    const bool an = is_digits(as[i]);
    const bool bn = is_digits(bs[i]);
    if (an && bn) {
      // Numbers: fewer significant digits is smaller; equal length compares as text.
      const auto at = as[i].substr(std::min(as[i].find_first_not_of('0'), as[i].size()));
      const auto bt = bs[i].substr(std::min(bs[i].find_first_not_of('0'), bs[i].size()));
      if (auto c = at.size() <=> bt.size(); c != 0) return c;
      if (auto c = at <=> bt; c != 0) return c;
      if (auto c = as[i] <=> bs[i]; c != 0) return c;  // only leading zeros differ
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = as[i] <=> bs[i]; c != 0) {
      return c;
    }
  }
  // When the common part is equal, the shorter list is smaller: alpha comes before alpha.1.
  return as.size() <=> bs.size();
}

}  // namespace

// Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+1: a pre-release lowers a version, while build metadata raises
// it. Semantic Versioning ignores build metadata for precedence; here it breaks ties.
std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!pre.empty()) {
    if (auto c = compare_identifiers(pre, other.pre); c != 0) return c;
  }
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!build.empty()) return compare_identifiers(build, other.build);
  return std::strong_ordering::equal;
}

// The "+" is cut off first because build metadata may contain hyphens, then the first "-" ends the
// core. "1.2.3-rc-1+a-b" gives core 1.2.3, pre-release "rc-1" and build "a-b".
Result<Version> parse_version(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return base::fail("invalid semantic version `" + std::string(text) + "`: " + why);
  };
  Version v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (auto ok = check_identifiers(v.build, "build metadata", false); !ok) return fail(ok.error());
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, "pre-release", true); !ok) return fail(ok.error());
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected major.minor.patch");
  static constexpr std::string_view kNames[] = {"major version", "minor version", "patch version"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(core[i], kNames[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
  }
  return v;
}

// Debian versions write a pre-release with "~", so "1.2.0~rc.1" matches an offered "1.2.0-rc.1".
// Apart from identical text, both sides must parse. A Debian revision is read as a pre-release, so
// "1.2.0-1" does not match "1.2.0".
bool names_version(std::string_view package_version, std::string_view offered) {
  if (package_version == offered) return true;
  std::string text(package_version);
  std::replace(text.begin(), text.end(), '~', '-');
  const auto a = parse_version(text);
  const auto b = parse_version(offered);
  return a && b && *a == *b;
}

}  // namespace update
