#pragma once
// Who may call which command: the compiled-in policy (access/policy.json), the URL patterns of the
// product pages and the check the shell runs on every command call before anything else.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/result.h"

namespace quorvane::access {

using capture::Result;

// The scheme, host and port of an absolute URL such as a page address or an `Origin` header
// ("https://app.quorvane.com"). Strict: an ASCII DNS host name only (letters, digits, '-' and
// '_' in labels of 1 to 63, separated by single dots, no leading or trailing dot); scheme and
// host are lower-cased. Anything else (IP literals, percent escapes, non-ASCII, backslashes,
// "null", an empty text, a port above 65535) is not a URL here. User information is skipped:
// the host is what follows the last '@' of the authority.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // as written; absent when the URL names none
};
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// A remote origin pattern "https://*.<domain>" (or a literal host "https://<host>"). It matches a
// URL whose scheme is the pattern's, whose host ends with "." + domain (the bare domain does
// not match) and whose port is the scheme's default (none written, or 443 for https written
// out). Path, query and fragment are always wildcards.
class UrlPattern {
 public:
  [[nodiscard]] static Result<UrlPattern> parse(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view url) const;
  [[nodiscard]] bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;  // the domain after "*." for a wildcard pattern, else the whole host
  bool wildcard_ = false;
};

// Where the calling page comes from. The shell knows whether it served the page itself; for any
// other page it passes the page's URL or origin as the engine reported it.
struct Caller {
  std::string_view window_label;
  bool own_origin = false;
  std::string_view url;  // ignored for the own origin
};

struct Grant {
  std::string identifier;
  std::vector<std::string> windows;
  bool own_origin = false;
  std::vector<UrlPattern> remote;
  std::vector<std::string> commands;
};

class Policy {
 public:
  // The compiled-in policy; fails only when a pattern in it is malformed.
  [[nodiscard]] static Result<Policy> compiled();
  explicit Policy(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  // Whether some grant lists `command`, the caller's window and the caller's origin.
  [[nodiscard]] bool allows(std::string_view command, const Caller& caller) const;

  std::span<const Grant> grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// The shell's answer to a refused call.
[[nodiscard]] std::string not_allowed_text(std::string_view command);

// The names of the shell's built-in commands that the policy knows, and the program's own five.
[[nodiscard]] std::span<const std::string_view> builtin_commands();
[[nodiscard]] std::span<const std::string_view> app_commands();

}  // namespace quorvane::access
