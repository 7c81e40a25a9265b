/*
 * Checks the steps that turn a server's answer into an update decision, without any network.
 * Placeholders in the endpoint are filled from the build, parse_release reads the answer,
 * platform_keys lists the entries that suit the build in order of preference, and choose_package
 * takes the first usable one. Separate tables cover the date format, and the parsing and ordering
 * of versions that should_offer relies on. Many error texts are compared in full, so changing
 * their wording breaks these tests.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include "update/semver.h"
#include "update/texts.h"

namespace update {
namespace {

const BuildInfo kLinuxDeb{"0.1.4", "linux", "x86_64", "deb"};
const BuildInfo kWindowsNsis{"0.1.4", "windows", "x86_64", "nsis"};
// A build whose bundle type is "unknown" has no bundle-specific platform key, but the word still
// fills the {{bundle_type}} placeholder.
const BuildInfo kPlain{"0.1.4", "linux", "x86_64", "unknown"};

TEST(Placeholders, PlainAndPercentEncodedFormsAreReplaced) {
  struct Case {
    const char* name;
    std::string templ;
    BuildInfo build;
    std::string want;
  };
  // A placeholder counts only if all its braces are plain or all are percent-encoded, in either
  // letter case. Unknown names and mixed braces stay in the URL as they are, without an error.
  const Case kCases[] = {
      {"configured endpoint",
       "https://updates.example.com/api/desktop/update/{{target}}/{{arch}}/{{current_version}}",
       kWindowsNsis, "https://updates.example.com/api/desktop/update/windows/x86_64/0.1.4"},
      {"percent-encoded",
       "https://u.example.com/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
       kLinuxDeb, "https://u.example.com/linux/x86_64?v=0.1.4"},
      {"lower-case escapes", "https://u.example.com/%7b%7bbundle_type%7d%7d", kLinuxDeb,
       "https://u.example.com/deb"},
      {"bundle type unknown", "https://u.example.com/{{bundle_type}}", kPlain,
       "https://u.example.com/unknown"},
      {"repeated and mixed", "https://u.example.com/{{arch}}/%7B%7Barch%7D%7D/{{arch}}", kLinuxDeb,
       "https://u.example.com/x86_64/x86_64/x86_64"},
      {"unknown placeholder kept", "https://u.example.com/{{channel}}/{{target}}", kLinuxDeb,
       "https://u.example.com/{{channel}}/linux"},
      {"half-encoded is not a placeholder", "https://u.example.com/%7B{target}%7D", kLinuxDeb,
       "https://u.example.com/%7B{target}%7D"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_endpoint(c.templ, c.build), c.want);
  }
}

// The scheme is compared without regard to case, but both slashes are required and a leading space
// is not skipped.
TEST(Placeholders, HttpsOnly) {
  EXPECT_TRUE(is_https("https://u.example.com/x"));
  EXPECT_TRUE(is_https("HTTPS://u.example.com/x"));
  EXPECT_FALSE(is_https("http://u.example.com/x"));
  EXPECT_FALSE(is_https("ftp://u.example.com/x"));
  EXPECT_FALSE(is_https("https:/u.example.com"));
  EXPECT_FALSE(is_https(" https://u.example.com"));
  EXPECT_FALSE(is_https(""));
}

// The key with the bundle type comes before the general one, so a deb build tries
// `linux-x86_64-deb` and then `linux-x86_64`. An explicit target replaces the whole list, whatever
// the build is.
TEST(PlatformKeys, InOrderForEachBuild) {
  EXPECT_EQ(platform_keys(kLinuxDeb, std::nullopt),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(kWindowsNsis, std::nullopt),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys(kPlain, std::nullopt), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(platform_keys(kWindowsNsis, "darwin-aarch64"),
            (std::vector<std::string>{"darwin-aarch64"}));
}

// The argument is pasted in as JSON text, so it must be a complete value such as `{}`.
std::string release_with(const std::string& platforms) {
  return R"({"version":"0.1.5","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":)" +
         platforms + "}";
}

TEST(ChoosePackage, FallbacksAndTexts) {
  struct Case {
    const char* name;
    std::string body;
    BuildInfo build;
    std::optional<std::string> target;
    std::string want_url;    // empty: an error is expected
    std::string want_error;  // whole text
  };
  // The two entries have different URLs, so the chosen URL shows which key was used.
  const std::string both = R"({"windows-x86_64-nsis":{"url":"https://a/nsis","signature":"s1"},)"
                           R"("windows-x86_64":{"url":"https://a/plain","signature":"s2"}})";
  // An entry that lacks a field is passed over if a later key has a complete one. If nothing
  // better follows, the error names the missing field instead of saying that no platform was
  // found. The last row has no `platforms` at all: its top-level url and signature then serve any
  // build.
  const Case kCases[] = {
      {"first key wins", release_with(both), kWindowsNsis, {}, "https://a/nsis", ""},
      {"second key alone",
       release_with(R"({"windows-x86_64":{"url":"https://a/plain","signature":"s"}})"),
       kWindowsNsis,
       {},
       "https://a/plain",
       ""},
      {"unknown bundle skips the first key",
       release_with(both),
       BuildInfo{"0.1.4", "windows", "x86_64", "unknown"},
       {},
       "https://a/plain",
       ""},
      {"deb build",
       release_with(
           R"({"linux-x86_64-deb":{"url":"https://a/deb","signature":"s"},"linux-x86_64":{"url":"https://a/x","signature":"s"}})"),
       kLinuxDeb,
       {},
       "https://a/deb",
       ""},
      {"entry without signature falls through",
       release_with(
           R"({"linux-x86_64-deb":{"url":"https://a/deb"},"linux-x86_64":{"url":"https://a/x","signature":"s"}})"),
       kLinuxDeb,
       {},
       "https://a/x",
       ""},
      {"explicit target alone", release_with(both), kLinuxDeb, "windows-x86_64", "https://a/plain",
       ""},
      {"explicit target missing", release_with(both), kWindowsNsis, "linux-x86_64", "",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"explicit target does not fall back",
       release_with(R"({"windows-x86_64":{"url":"https://a","signature":"s"}})"), kWindowsNsis,
       "windows-x86_64-nsis", "",
       "the platform `windows-x86_64-nsis` was not found in the response `platforms` object"},
      {"no key found",
       release_with(R"({"darwin-aarch64":{"url":"https://a","signature":"s"}})"),
       kWindowsNsis,
       {},
       "",
       "None of the fallback platforms `windows-x86_64-nsis, windows-x86_64` were found in the "
       "response `platforms` object"},
      {"empty platforms",
       release_with("{}"),
       kPlain,
       {},
       "",
       "None of the fallback platforms `linux-x86_64` were found in the response `platforms` "
       "object"},
      {"only entry lacks url",
       release_with(R"({"linux-x86_64":{"signature":"s"}})"),
       kPlain,
       {},
       "",
       "the `url` field was not set on the updater response"},
      {"only entry lacks signature",
       release_with(R"({"linux-x86_64":{"url":"https://a"}})"),
       kPlain,
       {},
       "",
       "the `signature` field was not set on the updater response"},
      {"single package for every platform",
       R"({"version":"0.1.5","url":"https://a/one","signature":"s"})",
       kWindowsNsis,
       {},
       "https://a/one",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto release = parse_release(c.body);
    ASSERT_TRUE(release) << release.error();
    // The last argument says whether the caller named the target, which decides the error text.
    // The list alone cannot tell: kPlain also gives a single key, but its error must speak of
    // fallback platforms.
    auto chosen = choose_package(*release, platform_keys(c.build, c.target), c.target.has_value());
    if (c.want_url.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.want_error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->url, c.want_url);
    }
  }
}

TEST(ParseRelease, ErrorsHaveExactTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // whole text, or a prefix ending in ": " when the reason is free
  };
  const std::string d(text::kDeserialize);
  // A field of the wrong type makes the whole answer unreadable, even an optional one such as
  // `notes`. A missing url or signature has its own text, and url is reported first when both are
  // missing. The date must be a possible one, not just look right, as the row with month 13 shows.
  const Case kCases[] = {
      {"not JSON", "<html>", d},
      {"empty body", "", d},
      {"array", "[]", d},
      {"no version", R"({"url":"https://a","signature":"s"})", d},
      {"version not a string", R"({"version":5,"url":"https://a","signature":"s"})", d},
      {"version not semver", R"({"version":"v1","url":"https://a","signature":"s"})", d},
      {"notes not a string", R"({"version":"1.0.0","notes":1,"url":"https://a","signature":"s"})",
       d},
      {"platforms not an object", R"({"version":"1.0.0","platforms":[]})", d},
      {"platform entry not an object", R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})",
       d},
      {"url not a string",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})", d},
      {"single: no url", R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"single: no signature", R"({"version":"1.0.0","url":"https://a"})",
       "the `signature` field was not set on the updater response"},
      {"single: neither", R"({"version":"1.0.0"})",
       "the `url` field was not set on the updater response"},
      {"bad pub_date",
       R"({"version":"1.0.0","pub_date":"yesterday","url":"https://a","signature":"s"})",
       std::string(text::kInvalidPubDate)},
      {"pub_date month 13",
       R"({"version":"1.0.0","pub_date":"2024-13-01T00:00:00Z","url":"https://a","signature":"s"})",
       std::string(text::kInvalidPubDate)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_release(c.body);
    ASSERT_FALSE(r);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      // The prefix alone is not enough: a text that ends after the colon would tell the user
      // nothing.
      EXPECT_GT(r.error().size(), c.want.size()) << "a reason follows";
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// A description nested deeper than any real one is refused before it is parsed or written out
// again; one at the limit (with its deep part in an extra key) is read and written whole.
TEST(ParseRelease, DepthIsBoundedWhereTheDescriptionIsRead) {
  const auto nested = [](std::size_t depth) {
    // depth counts the description's own object: the extra key holds depth - 1 arrays.
    return R"({"version":"1.0.0","url":"https://a","signature":"s","extra":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string too_deep =
      std::string(text::kDeserialize) + "the description is nested more than 128 levels deep";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: read
  };
  // The limit counts the outer object, so the row at the limit holds one array fewer than
  // kMaxDescriptionDepth. The row with 200 opening braces is not valid JSON either, yet it must
  // get the depth error, so depth is judged before the syntax. Brackets inside a string must not
  // be counted.
  const Case kCases[] = {
      {"100,000 levels (200 KB)", nested(100000), too_deep},
      {"one level too deep", nested(kMaxDescriptionDepth + 1), too_deep},
      {"objects too deep", R"({"version":"1.0.0","x":)" + std::string(200, '{') + "}", too_deep},
      {"at the limit", nested(kMaxDescriptionDepth), ""},
      {"brackets inside a text do not count",
       R"({"version":"1.0.0","url":"https://a","signature":"s","notes":")" +
           std::string(1000, '[') + R"("})",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_release(c.body);
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The inputs contain no spaces between tokens, so writing the value out again must give the
    // same number of bytes; a shorter result would mean that something was lost.
    EXPECT_EQ(r->raw.dump().size(), c.body.size());
  }
}

// `zeta` stands before `alpha` so that a container which sorts its keys would fail here. The date
// is kept as the text that was sent, with its fraction and offset.
TEST(ParseRelease, KeepsTheServicesAnswerInItsOrder) {
  auto r = parse_release(
      R"({"version":"0.2.0","pub_date":"2024-05-01T12:00:00.5+02:00","notes":"Fixes","zeta":1,"alpha":2,"url":"https://a","signature":"s"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version_text, "0.2.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2024-05-01T12:00:00.5+02:00");
  EXPECT_EQ(
      r->raw.dump(),
      R"({"version":"0.2.0","pub_date":"2024-05-01T12:00:00.5+02:00","notes":"Fixes","zeta":1,"alpha":2,"url":"https://a","signature":"s"})");
}

TEST(Rfc3339, AcceptsDateTimesAndRefusesTheRest) {
  // Lower-case letters, a space as the separator, a leap second and the 29th of February in a leap
  // year are all accepted.
  for (const char* good : {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-05-01 12:00:00Z",
                           "2024-02-29T23:59:60Z", "2024-05-01T12:00:00.123456789-07:30",
                           "2000-12-31T00:00:00+00:00"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(check_rfc3339(good));
  }
  // Each text breaks one rule, for example a missing offset, a day the month does not have, hour
  // 24, a fraction without digits or an offset hour of one digit.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T12:00:00", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00Zjunk", "24-05-01T12:00:00Z",
        "2024/05/01T12:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_rfc3339(bad));
  }
}

TEST(Semver, OfferDecisions) {
  struct Case {
    const char* offered;
    bool without_downgrades;
    bool with_downgrades;
  };
  // Without downgrades a version is offered only if it ranks above 0.1.4; with them, whenever it
  // differs. The same version is therefore not offered in either case. 0.1.4-rc.1 ranks below
  // 0.1.4 and counts as a downgrade, 0.1.4+build.7 ranks above it, and 0.1.10 is newer because the
  // parts are compared as numbers.
  const Case kCases[] = {
      {"0.1.4", false, false},      {"0.1.3", false, true},      {"0.1.5", true, true},
      {"0.2.0", true, true},        {"1.0.0", true, true},       {"0.0.9", false, true},
      {"0.1.5-beta.1", true, true}, {"0.1.4-rc.1", false, true}, {"0.1.4+build.7", true, true},
      {"0.1.10", true, true},       {"0.1.3+99", false, true},
  };
  const auto current = parse_version("0.1.4");
  ASSERT_TRUE(current);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offered);
    const auto v = parse_version(c.offered);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(should_offer(*current, *v, false), c.without_downgrades);
    EXPECT_EQ(should_offer(*current, *v, true), c.with_downgrades);
  }
}

// Build metadata takes part in the order here, although the SemVer standard ignores it for
// precedence: 1.0.0+1 ranks above 1.0.0 and below 1.0.1-0. Numeric parts compare by value, so
// beta.2 comes before beta.11 and +2 before +10.
TEST(Semver, PreReleaseAndBuildOrder) {
  // Each ranks strictly below the next.
  const char* kChain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                          "1.0.0-rc.1",  "1.0.0-rc.1+b",  "1.0.0",
                          "1.0.0+1",     "1.0.0+2",       "1.0.0+10",
                          "1.0.0+a",     "1.0.0+a.1",     "1.0.1-0",
                          "1.0.1",       "1.1.0",         "2.0.0",
                          "10.0.0"};
  // Compares neighbours only, 18 pairs for the 19 entries, so a new version must be inserted at
  // its exact place.
  for (std::size_t i = 0; i + 1 < std::size(kChain); ++i) {
    SCOPED_TRACE(std::string(kChain[i]) + " < " + kChain[i + 1]);
    const auto a = parse_version(kChain[i]);
    const auto b = parse_version(kChain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a < *b);
    EXPECT_TRUE(*b > *a);
    EXPECT_FALSE(*a == *b);
  }
}

TEST(Semver, StrictParsing) {
  // Leading zeros are refused in the three numbers and in a purely numeric pre-release part, and
  // surrounding spaces are not trimmed. The last text is 2 to the power of 64, which must fail
  // rather than wrap round to 0.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3",
                          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3",
                          "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
  // Here the zeros are allowed: `01a` is not purely numeric, and build parts such as `007` may
  // start with zeros. Both are kept as text, without the leading `-` or `+`.
  const auto v = parse_version("1.22.333-rc.01a+build.007");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "rc.01a");
  EXPECT_EQ(v->build, "build.007");
}

}  // namespace
}  // namespace update
