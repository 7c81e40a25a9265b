/*
 * Turns a server's JSON description of a release into a Release and picks the package to install
 * from it. expand_endpoint() fills in the request URL, parse_release() validates the body,
 * platform_keys() lists the names to look for in order of preference, and choose_package() takes
 * the first usable entry. A release holds either a map of platforms or a single package, and
 * choose_package() relies on parse_release() having filled one of them. should_offer() then
 * decides from the two versions alone.
 */
#include "update/release.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text_checks.h"
#include "update/texts.h"

namespace update {
namespace {

// The search resumes after the inserted text, so a value that contains the searched text is not
// expanded again and the loop ends. from must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

std::string replace_placeholder(std::string s, std::string_view name, std::string_view value) {
  const std::string n(name);
  // The braces may arrive percent-encoded if the template went through a URL parser, so both
  // spellings of the hex digits are covered.
  replace_all(s, "{{" + n + "}}", value);
  replace_all(s, "%7B%7B" + n + "%7D%7D", value);
  replace_all(s, "%7b%7b" + n + "%7d%7d", value);
  return s;
}

// An absent key and a null both give nullopt with error untouched. A wrong type gives nullopt too
// but sets error, so callers have to test error and not just the result.
std::optional<std::string> optional_text(const nlohmann::ordered_json& obj, const char* key,
                                         std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    error = std::string("invalid type for `") + key + "`: expected a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A missing url or signature is accepted here, so one incomplete platform entry does not reject
// the whole release; choose_package() deals with it later.
Result<Package> read_package(const nlohmann::ordered_json& obj, const std::string& where) {
  if (!obj.is_object()) return base::fail("invalid type for `" + where + "`: expected an object");
  Package p;
  std::string error;
  p.url = optional_text(obj, "url", error);
  if (!error.empty()) return base::fail(error);
  p.signature = optional_text(obj, "signature", error);
  if (!error.empty()) return base::fail(error);
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Text that is too short gives nullopt. check_rfc3339 leans on this: once its digit groups are
  // read, the separators between them are known to exist.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// With target "linux" and arch "x86_64", "{{target}}-{{arch}}" becomes "linux-x86_64". Unknown
// placeholders stay as they are.
std::string expand_endpoint(std::string_view templ, const BuildInfo& build) {
  std::string s(templ);
  s = replace_placeholder(std::move(s), "current_version", build.current_version);
  s = replace_placeholder(std::move(s), "target", build.target);
  s = replace_placeholder(std::move(s), "arch", build.arch);
  s = replace_placeholder(std::move(s), "bundle_type", build.bundle_type);
  return s;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

std::vector<std::string> platform_keys(const BuildInfo& build,
                                       const std::optional<std::string>& target) {
  // An explicit target is used alone, without fallbacks.
  if (target) return {*target};
  const std::string base = build.target + "-" + build.arch;
  if (build.bundle_type.empty() || build.bundle_type == "unknown") return {base};
  // The more specific key comes first because choose_package() takes the first complete match:
  // linux, x86_64 and deb give "linux-x86_64-deb", then "linux-x86_64".
  return {base + "-" + build.bundle_type, base};
}

Result<void> check_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset; "t", "z" and a space for "T" are accepted as the
  // RFC allows.
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  // The digit tests come first: a day read at 8 and 9 proves that s[4] and s[7] exist.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') {
    return base::fail("expected a date as YYYY-MM-DD");
  }
  if (*month < 1 || *month > 12) return base::fail("month out of range");
  // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400. So
  // 1900-02-29 fails the day check below.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int max_day = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day < 1 || *day > max_day) return base::fail("day out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return base::fail("expected a time after the date");
  }
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') {
    return base::fail("expected a time as HH:MM:SS");
  }
  if (*hour > 23) return base::fail("hour out of range");
  if (*minute > 59) return base::fail("minute out of range");
  if (*second > 60) return base::fail("second out of range");  // 60: a leap second
  // Index 19 follows "YYYY-MM-DDTHH:MM:SS". For "2024-02-29T12:00:00Z" it holds the "Z", and pos
  // ends at 20, the full length.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return base::fail("expected digits after the decimal point");
  }
  if (pos >= s.size()) return base::fail("expected a time zone offset");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    // The minutes at pos + 4 have been read by the time s[pos + 3] is looked at, so that index is
    // in range.
    if (!oh || !om || s[pos + 3] != ':') return base::fail("expected an offset as +HH:MM");
    if (*oh > 23 || *om > 59) return base::fail("offset out of range");
    // The sign, two digits, the colon and two digits make six characters.
    pos += 6;
  } else {
    return base::fail("expected a time zone offset");
  }
  if (pos != s.size()) return base::fail("trailing input");
  return {};
}

// Builds the Release field by field and stops at the first problem. Most errors get the
// kDeserialize prefix; a bad date and a missing url or signature of a single package have their
// own texts.
Result<Release> parse_release(std::string_view body) {
  const auto deserialize = [](const std::string& why) {
    return base::fail(std::string(text::kDeserialize) + why);
  };
  // Checked before parsing: the whole description goes back to the page as "rawJson", and
  // writing it walks the tree recursively.
  if (base::json_nesting_depth(body) > kMaxDescriptionDepth) {
    return deserialize("the description is nested more than " +
                       std::to_string(kMaxDescriptionDepth) + " levels deep");
  }
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (json.is_discarded()) return deserialize("the body is not valid JSON");
  if (!json.is_object()) return deserialize("expected a JSON object");

  Release r;
  const auto version = json.find("version");
  if (version == json.end()) return deserialize("missing field `version`");
  if (!version->is_string()) return deserialize("invalid type for `version`: expected a string");
  r.version_text = version->get<std::string>();
  auto parsed = parse_version(r.version_text);
  if (!parsed) return deserialize(parsed.error());
  r.version = std::move(*parsed);

  std::string error;
  r.notes = optional_text(json, "notes", error);
  if (!error.empty()) return deserialize(error);
  r.pub_date = optional_text(json, "pub_date", error);
  if (!error.empty()) return deserialize(error);
  if (r.pub_date) {
    if (auto ok = check_rfc3339(*r.pub_date); !ok) {
      return base::fail(std::string(text::kInvalidPubDate) + ok.error());
    }
  }

  // A null platforms counts as absent, and the top-level object is then read as the single
  // package. An empty object still counts as a platform map, so choose_package() will find no key
  // in it.
  if (const auto platforms = json.find("platforms");
      platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return deserialize("invalid type for `platforms`: expected an object");
    }
    std::map<std::string, Package> map;
    for (const auto& [key, value] : platforms->items()) {
      auto package = read_package(value, "platforms." + key);
      if (!package) return deserialize(package.error());
      map.emplace(key, std::move(*package));
    }
    r.platforms = std::move(map);
  } else {
    auto package = read_package(json, "the release");
    if (!package) return deserialize(package.error());
    // With a single package there is no other entry to fall back on, so both fields are required
    // at once. choose_package() dereferences them without a test of its own.
    if (!package->url) return base::fail(std::string(text::kUrlNotSet));
    if (!package->signature) return base::fail(std::string(text::kSignatureNotSet));
    r.single = std::move(*package);
  }
  // The move comes last because the fields above are read out of json.
  r.raw = std::move(json);
  return r;
}

Result<ChosenPackage> choose_package(const Release& release, const std::vector<std::string>& keys,
                                     bool explicit_target) {
  // Without a platform map the keys play no part, and the chosen key is reported as empty.
  if (!release.platforms) {
    return ChosenPackage{"", *release.single.url, *release.single.signature};
  }
  // A key that is present but lacks a field does not win; when no key wins, the first such
  // entry says which field was missing.
  std::optional<std::string_view> incomplete;
  for (const auto& key : keys) {
    const auto it = release.platforms->find(key);
    if (it == release.platforms->end()) continue;
    const Package& p = it->second;
    if (p.url && p.signature) return ChosenPackage{key, *p.url, *p.signature};
    // If the first key has only a url and the second is complete, the second wins. If the second
    // is absent, the error is the missing signature of the first.
    if (!incomplete) incomplete = p.url ? text::kSignatureNotSet : text::kUrlNotSet;
  }
  if (incomplete) return base::fail(std::string(*incomplete));
  // A target the caller named gets a message about that one key; otherwise the message lists the
  // keys tried, joined as "a, b".
  if (explicit_target && !keys.empty()) {
    return base::fail(text::fill(text::kTargetNotFound, "{key}", keys.front()));
  }
  std::string joined;
  for (const auto& key : keys) joined += (joined.empty() ? "" : ", ") + key;
  return base::fail(text::fill(text::kFallbacksNotFound, "{keys}", joined));
}

bool should_offer(const Version& current, const Version& offered, bool allow_downgrades) {
  // With downgrades allowed, any version other than the current one is offered, older ones
  // included. Otherwise it must be strictly greater, and since build metadata takes part in the
  // ordering, 1.0.0+2 is offered over 1.0.0+1.
  return allow_downgrades ? offered != current : offered > current;
}

}  // namespace update
