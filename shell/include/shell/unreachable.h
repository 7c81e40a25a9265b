#pragma once
// When the window's page cannot be reached: which failures of a navigation get our own page (the
// own origin's "unreachable.html") instead of the engine's, the address of that page, and when
// it retries by itself after the network changed. Portable: each engine backend reports its
// failures (shell/navigation.h) and its platform's network changes, and does what this answers.
#include <optional>
#include <string>
#include <string_view>

#include "shell/navigation.h"

namespace shell {

// What the page tells the user, in its words.
enum class UnreachableReason { offline, not_found, no_answer, not_private };

// The page's name for `reason` ("offline", "not-found", "no-answer", "not-private").
[[nodiscard]] std::string_view reason_name(UnreachableReason reason);

// Our page's reason for a failed navigation, or nullopt when the address is not a web page (an
// own-origin page that failed stays the engine's). Every other failure the engine reports (the
// main frame's, before any page arrived: what the hosted application answers, an HTTP error page
// included, is its own) gets our page; a certificate failure always reads as such, so that it is
// never passed over. Without a network every other failure reads as being offline.
[[nodiscard]] std::optional<UnreachableReason> unreachable_reason(const NavigationFailure& failed,
                                                                  bool network_available);

// The own origin's page for a failed navigation:
// "<origin>/unreachable.html?url=…&reason=…[&auto]&details=…", each value percent-encoded.
// `after_auto_retry` says that the failure followed a retry of our own after a network change.
[[nodiscard]] std::string unreachable_page_url(std::string_view own_origin,
                                               const NavigationFailure& failed,
                                               UnreachableReason reason, bool after_auto_retry);

// Whether `uri` is the unreachable page of `own_origin`.
[[nodiscard]] bool is_unreachable_page(std::string_view own_origin, std::string_view uri);

// One window's state: whether our page stands in for an address that failed, and whether a
// retry after a network change is on its way. Main thread.
class UnreachableGuard {
 public:
  explicit UnreachableGuard(std::string own_origin) : origin_(std::move(own_origin)) {}

  // The window's navigation failed. Returns the page to load instead, or nullopt.
  [[nodiscard]] std::optional<std::string> failed(const NavigationFailure& failed,
                                                  bool network_available);
  // The window's main frame now shows `uri` (a page arrived).
  void committed(std::string_view uri);
  // The platform reports a change of the network. True: ask the page shown to retry, once. No
  // retry without a network, when our page is not showing, or while a retry is on its way (a
  // change often comes as a burst of notifications).
  [[nodiscard]] bool network_changed(bool network_available);

  // The address our page stands in for, while it shows.
  [[nodiscard]] const std::optional<std::string>& standing_in_for() const { return showing_; }

 private:
  std::string origin_;
  std::optional<std::string> showing_;
  bool retrying_ = false;
};

// The script that tells the unreachable page that the network changed (it then says so and
// retries once): the event `event` on the page's window. `event` is one of the names that
// PageNames allows (no quote can reach the script).
[[nodiscard]] std::string network_changed_script(std::string_view event);

}  // namespace shell
