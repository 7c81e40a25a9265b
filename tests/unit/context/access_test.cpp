/*
 * Checks the decision whether a page in a given window may call a named command. The tests follow
 * its layers upwards: parse_url splits a URL into scheme, host and port, UrlPattern matches such a
 * URL against an https host pattern, and Policy combines patterns, window labels and command names
 * into grants. The fixture loads the compiled-in policy afresh for each of its tests, while one
 * test builds a small policy by hand to look at the grant rules alone. Hostile spellings recur at
 * each layer, because a host misread below would open a grant above.
 */
#include "access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "settings.h"

namespace quorvane::access {
namespace {

// "{q}" and "{h}" stand for the two product domains of this build.
std::string expand(std::string_view text) {
  std::string out(text);
  for (const auto& [key, value] :
       {std::pair{"{q}", settings::kProductDomain}, std::pair{"{h}", settings::kSecondDomain}}) {
    // The search starts again from the front after each replacement, so a domain value must not
    // contain its own placeholder or the loop would never end. The 3 below is the length of "{q}"
    // and "{h}".
    for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key)) {
      out.replace(pos, 3, value);
    }
  }
  return out;
}

TEST(ParseUrl, ReadsSchemeHostAndPort) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // -1: none written
  };
  const Case kCases[] = {
      {"https://app.quorvane.com", "https", "app.quorvane.com", -1},
      {"https://app.quorvane.com/", "https", "app.quorvane.com", -1},
      {"https://app.quorvane.com:443/x?y#z", "https", "app.quorvane.com", 443},
      {"https://app.quorvane.com:8443", "https", "app.quorvane.com", 8443},
      {"https://app.quorvane.com:", "https", "app.quorvane.com", -1},
      {"HTTPS://APP.Quorvane.COM", "https", "app.quorvane.com", -1},
      {"https://user:pw@app.quorvane.com/", "https", "app.quorvane.com", -1},
      {"https://quorvane.com@evil.com", "https", "evil.com", -1},
      {"https://evil.com/.quorvane.com", "https", "evil.com", -1},
      {"https://evil.com?.quorvane.com", "https", "evil.com", -1},
      {"https://evil.com#.quorvane.com", "https", "evil.com", -1},
      {"quorvane://app", "quorvane", "app", -1},
      {"https://xn--qrvane-vxa.quorvane.com", "https", "xn--qrvane-vxa.quorvane.com", -1},
      {"https://a_b.quorvane.com", "https", "a_b.quorvane.com", -1},
      {"https://app.quorvane.com:00443", "https", "app.quorvane.com", 443},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    // A port that was not written stays absent instead of becoming 443; treating the two alike is
    // left to the pattern match.
    if (c.port < 0) {
      EXPECT_FALSE(url->port.has_value());
    } else {
      EXPECT_EQ(url->port, c.port);
    }
  }
}

TEST(ParseUrl, RefusesWhatIsNoPlainHostUrl) {
  // Each of these must fail as a whole. A partly filled result could give a later host comparison
  // something to match, although a browser may read the same text differently.
  const char* kCases[] = {
      "",
      "null",
      "https:app.quorvane.com",
      "https:/app.quorvane.com",
      "://app.quorvane.com",
      "1https://app.quorvane.com",
      "https://",
      "https:///path",
      "https://app.quorvane.com.",            // trailing dot
      "https://.quorvane.com",                // empty first label
      "https://app..quorvane.com",            // empty label
      "https://app.quorvane.com:65536",       // port out of range
      "https://app.quorvane.com:44x3",        // port not a number
      "https://app.quorvane.com:-1",          //
      "https://app%2equorvane.com",           // percent escape
      "https://app.quörvane.com",             // not ASCII
      "https://app\xE3\x80\x82quorvane.com",  // ideographic full stop
      "https://evil.com\\.quorvane.com",      // backslash: engines read it as a path
      "https://[::1]:443",                    // IP literal
      "https://app quorvane.com",             // space
      "https://app.quorvane.com\t",           //
      "https://ev@il@",                       // nothing after the last '@'
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text).has_value());
  }
  // 63 characters is the longest label DNS allows, so the pair tests both sides of that limit.
  EXPECT_FALSE(parse_url("https://" + std::string(64, 'a') + ".quorvane.com").has_value());
  EXPECT_TRUE(parse_url("https://" + std::string(63, 'a') + ".quorvane.com").has_value());
  // Joined as a std::string because a plain C string would end at the NUL and leave a valid URL,
  // hiding the tail from the test.
  EXPECT_FALSE(parse_url(std::string("https://app.quorvane.com") + '\0' + ".evil.com").has_value());
}

TEST(UrlPattern, MatchesOnlyHttpsSubdomainsOnTheDefaultPort) {
  // The pattern names no port, which stands for the https default: a URL without a port and one
  // with :443 both match.
  auto pattern = UrlPattern::parse("https://*.quorvane.com");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  struct Case {
    const char* url;
    bool match;
  };
  // The star covers one or more whole labels, so a.b.quorvane.com matches but the bare domain does
  // not. The dot after the star counts too; without it evilquorvane.com would pass as a suffix
  // match. Since the parsed host is compared, the domain appearing in userinfo, path, query or
  // fragment gains nothing.
  const Case kCases[] = {
      {"https://app.quorvane.com", true},
      {"https://acme.quorvane.com/workspace?x=1#top", true},
      {"https://a.b.quorvane.com", true},
      {"https://APP.QUORVANE.COM", true},
      {"https://app.quorvane.com:443", true},
      {"https://user@app.quorvane.com", true},
      {"https://app.quorvane.com:8443", false},  // another port is another service
      {"https://app.quorvane.com:80", false},
      {"https://quorvane.com", false},  // the bare domain
      {"http://app.quorvane.com", false},
      {"wss://app.quorvane.com", false},
      {"https://evilquorvane.com", false},
      {"https://app.evilquorvane.com", false},
      {"https://quorvane.com.evil.com", false},
      {"https://app.quorvane.com.evil.com", false},
      {"https://app.quorvane.com.", false},
      {"https://quorvane.com@evil.com", false},
      {"https://app.quorvane.com@evil.com", false},
      {"https://evil.com/.quorvane.com", false},
      {"https://evil.com/app.quorvane.com", false},
      {"https://evil.com?.quorvane.com", false},
      {"https://evil.com#.quorvane.com", false},
      {"https://evil.com\\.quorvane.com", false},
      {"https://app.quorvane.co", false},
      {"https://app.quorvane.community", false},
      {"https://app%2Equorvane.com", false},
      {"https://app.xn--qurvane-2ib.com", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // Text that does not parse as a URL, such as "null" or the empty string, is a plain mismatch
    // and not an error.
    EXPECT_EQ(pattern->matches(c.url), c.match);
  }
}

TEST(UrlPattern, LiteralHostAndMalformedPatterns) {
  auto literal = UrlPattern::parse("https://updates.quorvane.com/*");
  ASSERT_TRUE(literal.has_value());
  EXPECT_TRUE(literal->matches("https://updates.quorvane.com/x"));
  EXPECT_FALSE(literal->matches("https://a.updates.quorvane.com"));

  // A pattern needs the https scheme and a complete host after any star. One with a port is
  // refused outright instead of having the port ignored, which would grant more or less than its
  // text says.
  for (const char* bad : {"", "*.quorvane.com", "https://*.", "https://*", "https://a..b",
                          "ftp://*.quorvane.com", "https://*.quorvane.com:8443"}) {
    SCOPED_TRACE(bad);
    const auto p = UrlPattern::parse(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "malformed URL pattern \"" + std::string(bad) + "\"");
  }
}

// Who may call what, from which page, in which window.
class CompiledPolicy : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can dereference policy_
  // without checking it.
  void SetUp() override {
    auto p = Policy::compiled();
    ASSERT_TRUE(p.has_value()) << p.error();
    policy_.emplace(std::move(*p));
  }
  // Taking url by value keeps the string alive until allows() returns, even when the argument is a
  // temporary from expand().
  bool allows(std::string_view command, std::string_view window, bool own, std::string url) {
    return policy_->allows(command, Caller{window, own, url});
  }
  // Optional because there is no Policy to hold until compiled() has succeeded.
  std::optional<Policy> policy_;
};

TEST_F(CompiledPolicy, FollowsTheRuleTable) {
  // Written out by hand and not read from the policy, so that widening or narrowing the product
  // grant fails here until this list is changed as well.
  const std::string_view kProductGrant[] = {
      "list_tap_targets", "probe_tap_levels", "start_remote_tap", "stop_remote_tap",
      "set_tray_state",   "app.version",      "process.exit",     "process.restart",
      "updater.check",    "updater.download", "updater.install",  "updater.download_and_install",
      "resources.close",
  };
  std::vector<std::string_view> everything(kProductGrant, std::end(kProductGrant));
  for (auto b : builtin_commands()) {
    // Skipping names already present makes this a union: the 13 above include 8 built-ins, and the
    // other 19 are added to reach 32. A misspelt built-in above would not be found, its proper
    // name would be added too, and the count would be 33.
    if (std::ranges::find(everything, b) == everything.end()) everything.push_back(b);
  }
  ASSERT_EQ(everything.size(), 32u);  // 5 own commands + 27 built-ins

  // Within this test the name hides access::Caller; the fixture's allows() still builds the real
  // one.
  struct Caller {
    const char* name;
    const char* window;
    bool own;
    const char* url;
    // The expected outcome for a row: local may call every command, product just those in
    // kProductGrant, none nothing at all.
    enum { local, product, none } grant;
  };
  // The window label is tested apart from the origin: even the own origin gets nothing outside
  // "main". Every row is tried with all 32 commands, so a single command leaking to a wrong caller
  // shows up by name in the trace.
  const Caller kCallers[] = {
      {"own origin", "main", true, "", Caller::local},
      {"first product", "main", false, "https://acme.{q}", Caller::product},
      {"second product", "main", false, "https://team.{h}/room/42?x#y", Caller::product},
      {"product, deeper subdomain", "main", false, "https://eu.acme.{q}", Caller::product},
      {"own origin, other window", "settings", true, "", Caller::none},
      {"product, other window", "other", false, "https://acme.{q}", Caller::none},
      {"own origin, empty label", "", true, "", Caller::none},
      {"product over http", "main", false, "http://acme.{q}", Caller::none},
      {"bare first domain", "main", false, "https://{q}", Caller::none},
      {"bare second domain", "main", false, "https://{h}", Caller::none},
      {"other site", "main", false, "https://example.org", Caller::none},
      {"look-alike", "main", false, "https://evil{q}", Caller::none},
      {"userinfo trick", "main", false, "https://{q}@evil.com", Caller::none},
      {"path trick", "main", false, "https://evil.com/.{q}", Caller::none},
      {"sandboxed frame", "main", false, "null", Caller::none},
      {"no origin", "main", false, "", Caller::none},
      {"other port", "main", false, "https://acme.{q}:8443", Caller::none},
  };
  for (const auto& caller : kCallers) {
    const std::string url = expand(caller.url);
    for (auto command : everything) {
      SCOPED_TRACE(std::string(caller.name) + " / " + std::string(command));
      const bool in_product = std::ranges::find(kProductGrant, command) != std::end(kProductGrant);
      const bool want =
          caller.grant == Caller::local || (caller.grant == Caller::product && in_product);
      EXPECT_EQ(allows(command, caller.window, caller.own, url), want);
    }
  }
}

TEST_F(CompiledPolicy, RefusesUnknownNamesEverywhere) {
  // Names are compared exactly, so other case, a trailing space, a longer name or a bare prefix is
  // refused. The own origin is tried as well, since its grant is a list of known names and not a
  // wildcard.
  for (const char* name :
       {"", "nope", "LIST_TAP_TARGETS", "list_tap_targets ", "app.versionx", "app", "window",
        "allow-remote-capture", "allow-tray", "window.set_title", "window.close", "fs.read"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(allows(name, "main", true, ""));
    EXPECT_FALSE(allows(name, "main", false, expand("https://acme.{q}")));
  }
}

TEST_F(CompiledPolicy, HasTheTwoGrantsForTheMainWindowOnly) {
  // Asserted because grants are indexed below, where their order matters: the first has no remote
  // pattern and so serves the own origin alone, the second also admits the two product domains.
  ASSERT_EQ(policy_->grants().size(), 2u);
  for (const auto& g : policy_->grants()) {
    SCOPED_TRACE(g.identifier);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.own_origin);
  }
  const auto& product = policy_->grants()[1];
  ASSERT_EQ(product.remote.size(), 2u);
  EXPECT_EQ(product.remote[0].text(), expand("https://*.{q}"));
  EXPECT_EQ(product.remote[1].text(), expand("https://*.{h}"));
  EXPECT_TRUE(policy_->grants()[0].remote.empty());
}

TEST(Policy, EachGrantNamesItsOwnOriginsWindowsAndCommands) {
  auto remote_only = UrlPattern::parse("https://*.example.org");
  ASSERT_TRUE(remote_only.has_value());
  // The two grants share the window "main" but differ in origin and command, so a policy that
  // mixed conditions from different grants would give itself away.
  const Policy policy({
      Grant{"remote", {"main"}, false, {*remote_only}, {"a"}},
      Grant{"local", {"main", "tools"}, true, {}, {"b"}},
  });
  struct Case {
    const char* command;
    const char* window;
    bool own;
    const char* url;
    bool want;
  };
  // Command, window and origin must all be satisfied by one and the same grant. For "b" in main
  // from x.example.org, the first grant fits window and origin and the second fits command and
  // window, yet neither fits all three, so the answer is no.
  const Case kCases[] = {
      {"a", "main", false, "https://x.example.org", true},
      {"a", "main", true, "", false},  // the grant lists no own origin
      {"a", "tools", false, "https://x.example.org", false},
      {"b", "tools", true, "", true},
      {"b", "main", false, "https://x.example.org", false},  // own origin only
      {"c", "main", true, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + " " + c.url);
    EXPECT_EQ(policy.allows(c.command, Caller{c.window, c.own, c.url}), c.want);
  }
}

TEST(AccessTexts, RefusalAndCommandLists) {
  EXPECT_EQ(not_allowed_text("window.title"), "Command window.title not allowed by ACL");
  // Copied into a vector so that one comparison covers content, count and order.
  const std::vector<std::string_view> own(app_commands().begin(), app_commands().end());
  EXPECT_EQ(own, (std::vector<std::string_view>{"list_tap_targets", "probe_tap_levels",
                                                "start_remote_tap", "stop_remote_tap",
                                                "set_tray_state"}));
  // None of the own commands above contains a dot, so this also keeps the two sets of names from
  // colliding.
  for (auto b : builtin_commands()) {
    SCOPED_TRACE(b);
    EXPECT_NE(b.find('.'), std::string_view::npos);  // built-ins are namespaced
  }
}

}  // namespace
}  // namespace quorvane::access
