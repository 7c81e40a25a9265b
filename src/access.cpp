/*
 * Decides whether a page may call a command by checking the caller against a list of grants,
 * refusing when none fits. parse_url turns a page's URL into a lower-cased scheme, host and
 * optional port, and UrlPattern compares these with a pattern normalised the same way.
 * Policy::compiled builds the grants from the policy_data tables, and Policy::allows walks them. A
 * text that does not parse yields no URL and so matches no pattern.
 */
#include "access.h"

#include <algorithm>

#include "policy_table.h"

namespace quorvane::access {
namespace {

// ASCII only and independent of the locale; other bytes pass through unchanged, for valid_scheme
// or valid_host to refuse.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::ranges::all_of(
      s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Lower-case DNS name: labels of 1..63 letters, digits, '-' or '_', joined by single dots.
bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;  // leading dot or ".."
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;  // a trailing dot leaves an empty last label
}

// Doubles as the list of schemes a pattern may use: UrlPattern::parse refuses a scheme with no
// default here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A backslash ends the authority for web engines but not for other readers: a text that two
  // readers would split differently is no URL here.
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;

  std::string_view hostport = authority;
  if (const auto at = hostport.rfind('@'); at != std::string_view::npos) {
    hostport = hostport.substr(at + 1);
  }
  std::optional<std::uint16_t> port;
  std::string_view host = hostport;
  // The last colon splits off the port. "host:" with nothing after the colon leaves the port
  // absent, and a colon remaining in the host makes valid_host fail.
  if (const auto pc = hostport.rfind(':'); pc != std::string_view::npos) {
    host = hostport.substr(0, pc);
    const std::string_view digits = hostport.substr(pc + 1);
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the next step computes at most 65535 * 10 + 9 = 655359 and
        // cannot overflow, however many digits follow.
        if (value > 65535) return std::nullopt;
      }
      port = static_cast<std::uint16_t>(value);
    }
  }
  Url url{to_lower(text.substr(0, colon)), to_lower(host), port};
  if (!valid_host(url.host)) return std::nullopt;
  return url;
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  const auto bad = [&] {
    return capture::fail("malformed URL pattern \"" + std::string(pattern) + "\"");
  };
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return bad();
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = to_lower(pattern.substr(0, sep));
  std::string_view host = pattern.substr(sep + 3);
  if (host.ends_with("/*")) host.remove_suffix(2);
  if (host.starts_with("*.")) {
    p.wildcard_ = true;
    host.remove_prefix(2);
  }
  p.host_ = to_lower(host);
  if (!valid_scheme(p.scheme_) || !default_port(p.scheme_) || !valid_host(p.host_)) return bad();
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme != scheme_) return false;
  // For https a written 443 passes and 8443 does not; an absent port passes.
  if (url.port && url.port != default_port(scheme_)) return false;
  if (!wildcard_) return url.host == host_;
  // The size test requires at least one character before the dot and keeps the index in range.
  // With host_ "example.com" (11), "app.example.com" (15) has its dot at 15 - 11 - 1 = 3 and
  // matches; "notexample.com" has 't' at 2 and does not.
  return url.host.size() > host_.size() + 1 && url.host.ends_with(host_) &&
         url.host[url.host.size() - host_.size() - 1] == '.';
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

Result<Policy> Policy::compiled() {
  std::vector<Grant> grants;
  for (const auto& row : policy_data::grants()) {
    Grant g{std::string(row.identifier), {}, row.own_origin, {}, {}};
    for (auto w : row.windows) g.windows.emplace_back(w);
    for (auto c : row.commands) g.commands.emplace_back(c);
    for (auto r : row.remote) {
      auto pattern = UrlPattern::parse(r);
      // One malformed pattern fails the whole policy instead of dropping its grant.
      if (!pattern) return capture::fail(std::move(pattern.error()));
      g.remote.push_back(std::move(*pattern));
    }
    grants.push_back(std::move(g));
  }
  return Policy(std::move(grants));
}

bool Policy::allows(std::string_view command, const Caller& caller) const {
  const auto parsed = caller.own_origin ? std::nullopt : parse_url(caller.url);
  for (const auto& g : grants_) {
    if (std::ranges::find(g.commands, command) == g.commands.end()) continue;
    if (std::ranges::find(g.windows, caller.window_label) == g.windows.end()) continue;
    // The two kinds of caller never mix: remote patterns do not count for the own origin, nor
    // own_origin for a remote page. A grant that does not fit only passes on to the next, so
    // grants add up and none can take away what another gives.
    if (caller.own_origin) {
      if (g.own_origin) return true;
      continue;
    }
    if (parsed &&
        std::ranges::any_of(g.remote, [&](const UrlPattern& p) { return p.matches(*parsed); })) {
      return true;
    }
  }
  return false;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::span<const std::string_view> builtin_commands() {
  return policy_data::builtin_commands();
}
std::span<const std::string_view> app_commands() {
  return policy_data::app_commands();
}

}  // namespace quorvane::access
