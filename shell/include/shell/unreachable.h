#pragma once
// When the window's page cannot be reached: which failures of a navigation get our own page (the
// own origin's "unreachable.html") instead of the engine's, the address of that page, and when
// it retries by itself after the network changed. Portable: each engine backend reports its
// failures as a `LoadFailure` and its platform's network changes, and does what this answers.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Why a navigation failed, as the engine backend classifies its engine's error.
enum class LoadFailure {
  name_not_resolved,  // the host name has no address
  connection_failed,  // refused, reset, unreachable host or network, closed before an answer
  timed_out,          // no answer in time (the engine's or the window's own time-out)
  tls,                // a certificate that is not trusted, or a failed TLS handshake
  cancelled,          // stopped, or replaced by another navigation
  other,              // the engine's own business: a download, an unsupported content type …
};

// What the page tells the user, in its words.
enum class UnreachableReason { offline, not_found, no_answer, not_private };

// The page's name for `reason` ("offline", "not-found", "no-answer", "not-private").
[[nodiscard]] std::string_view reason_name(UnreachableReason reason);

struct FailedNavigation {
  std::string uri;          // the address that failed
  LoadFailure failure = LoadFailure::other;
  std::string engine_text;  // the engine's own message, shown only under "Details"
  bool main_frame = true;
  bool page_arrived = false;  // a response had started to show when it failed
};

// Our page's reason for `failed`, or nullopt when the failure stays the engine's (or the page's)
// to handle: a frame other than the main one, a page that had already arrived (what the hosted
// application answered, an HTTP error page included, is its own), an address that is not a web
// page (own origin included), a cancelled navigation, or an engine matter. A certificate failure
// is always ours, whatever else is true of it, so that it can never be passed over. Without a
// network every connection failure reads as being offline.
[[nodiscard]] std::optional<UnreachableReason> unreachable_reason(const FailedNavigation& failed,
                                                                  bool network_available);

// The own origin's page for a failed navigation:
// "<origin>/unreachable.html?url=…&reason=…[&auto]&details=…", each value percent-encoded.
// `after_auto_retry` says that the failure followed a retry of our own after a network change.
[[nodiscard]] std::string unreachable_page_url(std::string_view own_origin,
                                               const FailedNavigation& failed,
                                               UnreachableReason reason, bool after_auto_retry);

// Whether `uri` is the unreachable page of `own_origin`.
[[nodiscard]] bool is_unreachable_page(std::string_view own_origin, std::string_view uri);

// One window's state: whether our page stands in for an address that failed, and whether a
// retry after a network change is on its way. Main thread.
class UnreachableGuard {
 public:
  explicit UnreachableGuard(std::string own_origin) : origin_(std::move(own_origin)) {}

  // The window's navigation failed. Returns the page to load instead, or nullopt.
  [[nodiscard]] std::optional<std::string> failed(const FailedNavigation& failed,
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
// retries once).
inline constexpr const char* kNetworkChangedScript =
    "window.dispatchEvent(new Event('quorvane-network-changed'));";

}  // namespace shell
