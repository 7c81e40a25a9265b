/*
 * Decides when a failed navigation is replaced by the application's own unreachable page, and
 * builds that page's address with the failed address, a reason and optional details in the query.
 * UnreachableGuard remembers which address the page stands for and whether an automatic retry is
 * under way. A failure sets the address, a returning network starts at most one retry until that
 * retry fails or a page commits, and committing any other page clears both.
 */
#include "shell/unreachable.h"

#include <array>
#include <cstdio>

namespace shell {
namespace {

constexpr std::string_view kPage = "/unreachable.html";

bool is_web_address(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

// Percent-encodes everything but the unreserved characters, so a value survives any position
// in a query.
std::string encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Four chars hold one escape and its terminator: a space becomes "%20", and each byte of a
      // multi-byte UTF-8 character gets its own escape.
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    }
  }
  return out;
}

}  // namespace

std::string_view reason_name(UnreachableReason reason) {
  switch (reason) {
    case UnreachableReason::offline:
      return "offline";
    case UnreachableReason::not_found:
      return "not-found";
    case UnreachableReason::no_answer:
      return "no-answer";
    case UnreachableReason::not_private:
      return "not-private";
  }
  return "no-answer";
}

std::optional<UnreachableReason> unreachable_reason(const NavigationFailure& failed,
                                                    bool network_available) {
  if (!is_web_address(failed.uri)) return std::nullopt;
  using Kind = NavigationFailureKind;
  // The order is the priority: a TLS failure stays not_private even without a network, while an
  // unresolved name counts as offline when the network is down.
  if (failed.kind == Kind::tls) return UnreachableReason::not_private;
  if (failed.kind == Kind::offline || !network_available) return UnreachableReason::offline;
  if (failed.kind == Kind::name_not_resolved) return UnreachableReason::not_found;
  return UnreachableReason::no_answer;
}

std::string unreachable_page_url(std::string_view own_origin, const NavigationFailure& failed,
                                 UnreachableReason reason, bool after_auto_retry) {
  std::string url = std::string(own_origin) + std::string(kPage) + "?url=" + encode(failed.uri) +
                    "&reason=" + std::string(reason_name(reason));
  if (after_auto_retry) url += "&auto";
  if (!failed.engine_text.empty()) url += "&details=" + encode(failed.engine_text);
  return url;
}

bool is_unreachable_page(std::string_view own_origin, std::string_view uri) {
  if (!uri.starts_with(own_origin)) return false;
  uri.remove_prefix(own_origin.size());
  // The character after the path must end it, so "/unreachable.html?url=x" matches and
  // "/unreachable.htmlx" does not.
  return uri.starts_with(kPage) &&
         (uri.size() == kPage.size() || uri[kPage.size()] == '?' || uri[kPage.size()] == '#');
}

std::optional<std::string> UnreachableGuard::failed(const NavigationFailure& failed,
                                                    bool network_available) {
  const auto reason = unreachable_reason(failed, network_available);
  if (!reason) return std::nullopt;
  // The flag is read before it is cleared, so only the failure that ends a retry gets "&auto".
  const bool after_retry = retrying_;
  retrying_ = false;
  showing_ = failed.uri;
  return unreachable_page_url(origin_, failed, *reason, after_retry);
}

void UnreachableGuard::committed(std::string_view uri) {
  // The unreachable page's own commit must leave showing_ set, or network_changed would find
  // nothing to retry.
  if (is_unreachable_page(origin_, uri)) return;
  showing_.reset();
  retrying_ = false;
}

std::string network_changed_script(std::string_view event) {
  return "window.dispatchEvent(new Event('" + std::string(event) + "'));";
}

bool UnreachableGuard::network_changed(bool network_available) {
  if (!network_available || !showing_ || retrying_) return false;
  retrying_ = true;
  return true;
}

}  // namespace shell
