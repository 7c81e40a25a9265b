/*
 * Decides, from what the runtime reports about its numbered navigations, which endings call for a
 * failure page of the shell's own. The book gathers the facts of a navigation in an entry while it
 * runs: a start opens the entry, a document or the shell's time-out marks it, and completion takes
 * it out as a NavigationEnd. That record is then judged by navigation_failure, which needs nothing
 * from the book. Whenever latest_ is set, its entry is in entries_; code that adds or removes
 * entries must keep this true.
 */
#include "navigation_book.h"

#include <algorithm>
#include <array>

namespace shell::engine {
namespace {

// The index is the status number, so the order must follow WebErrorStatus: entry 13 is
// HOST_NAME_NOT_RESOLVED there and here.
constexpr std::array<std::string_view, 19> kStatusNames = {
    "UNKNOWN",
    "CERTIFICATE_COMMON_NAME_IS_INCORRECT",
    "CERTIFICATE_EXPIRED",
    "CLIENT_CERTIFICATE_CONTAINS_ERRORS",
    "CERTIFICATE_REVOKED",
    "CERTIFICATE_IS_INVALID",
    "SERVER_UNREACHABLE",
    "TIMEOUT",
    "ERROR_HTTP_INVALID_SERVER_RESPONSE",
    "CONNECTION_ABORTED",
    "CONNECTION_RESET",
    "DISCONNECTED",
    "CANNOT_CONNECT",
    "HOST_NAME_NOT_RESOLVED",
    "OPERATION_CANCELED",
    "REDIRECT_FAILED",
    "UNEXPECTED_ERROR",
    "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED",
    "VALID_PROXY_AUTHENTICATION_REQUIRED",
};

NavigationFailureKind kind_of(WebErrorStatus status) {
  using Kind = NavigationFailureKind;
  switch (status) {
    case WebErrorStatus::certificate_common_name_is_incorrect:
    case WebErrorStatus::certificate_expired:
    case WebErrorStatus::client_certificate_contains_errors:
    case WebErrorStatus::certificate_revoked:
    case WebErrorStatus::certificate_is_invalid:
      return Kind::tls;
    case WebErrorStatus::host_name_not_resolved:
      return Kind::name_not_resolved;
    case WebErrorStatus::server_unreachable:
    case WebErrorStatus::connection_reset:
    case WebErrorStatus::cannot_connect:
      return Kind::refused_or_reset;
    case WebErrorStatus::timeout:
      return Kind::timed_out;
    case WebErrorStatus::disconnected:  // the connection to the network was lost
      return Kind::offline;
    // Numbers the enum does not name land here too, since the caller casts a plain int.
    default:
      return Kind::other;
  }
}

}  // namespace

std::string_view web_error_status_name(int status) {
  if (status < 0 || static_cast<std::size_t>(status) >= kStatusNames.size()) return kStatusNames[0];
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<NavigationFailure> navigation_failure(const NavigationEnd& end,
                                                    std::chrono::milliseconds timeout) {
  if (end.success) return std::nullopt;
  // Tested before the status: a navigation the shell stopped may end as operation_canceled, which
  // further down means there is nothing to report.
  if (end.timed_out) {
    return NavigationFailure{end.uri, NavigationFailureKind::timed_out,
                             "No answer within " + std::to_string(timeout.count()) + " ms"};
  }
  // The server answered: what shows is its own page, an HTTP error page included.
  if (end.content_loaded || end.http_status > 0) return std::nullopt;
  const auto status = static_cast<WebErrorStatus>(end.web_error_status);
  // Cancelled or replaced (also by the page's window.stop()), or turned into a download: the
  // page shown before stays, or the newer navigation reports for itself.
  if (status == WebErrorStatus::operation_canceled || status == WebErrorStatus::connection_aborted)
    return std::nullopt;
  // The number is written beside the name because a status outside the table, say 40, reads
  // "UNKNOWN (web error status 40)".
  return NavigationFailure{
      end.uri, kind_of(status),
      "The page could not be loaded: " + std::string(web_error_status_name(end.web_error_status)) +
          " (web error status " + std::to_string(end.web_error_status) + ")"};
}

// The pointer leads into entries_, so it holds only until an entry is added or erased.
NavigationBook::Entry* NavigationBook::find(std::uint64_t id) {
  auto it = std::ranges::find(entries_, id, &Entry::id);
  return it != entries_.end() ? &*it : nullptr;
}

bool NavigationBook::started(std::uint64_t id, std::string_view uri) {
  if (Entry* hop = find(id)) {
    // A redirect moves only the current address; asked keeps the first one, which completed()
    // reports, and latest_ is left alone.
    hop->current = uri;
    return false;
  }
  entries_.push_back({id, std::string(uri), std::string(uri)});
  latest_ = id;
  return true;
}

std::optional<std::string> NavigationBook::content_loading(std::uint64_t id, bool error_page) {
  Entry* e = find(id);
  if (e == nullptr) return std::nullopt;
  e->content = true;
  e->error_page = error_page;
  return e->current;
}

void NavigationBook::timed_out() {
  if (!latest_) return;
  // Only marks the entry. It stays in the book until completed() carries the mark out.
  if (Entry* e = find(*latest_)) e->timed_out = true;
}

bool NavigationBook::awaiting_answer() const {
  if (!latest_) return false;
  auto it = std::ranges::find(entries_, *latest_, &Entry::id);
  return it != entries_.end() && !it->content;
}

std::optional<NavigationEnd> NavigationBook::completed(std::uint64_t id, bool success,
                                                       int web_error_status, int http_status) {
  auto it = std::ranges::find(entries_, id, &Entry::id);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(*it);
  entries_.erase(it);
  // The entry is already erased here, so a replaced navigation no longer counts as outstanding
  // although its end is not reported.
  if (latest_ != id) return std::nullopt;  // replaced by a newer navigation
  latest_.reset();
  return NavigationEnd{std::move(e.asked),         success,    web_error_status, http_status,
                       e.content && !e.error_page, e.timed_out};
}

}  // namespace shell::engine
