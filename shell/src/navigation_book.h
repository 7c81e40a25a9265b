#pragma once
// The top-level navigations of one view as an engine that numbers them reports them (the WebView2
// runtime: NavigationStarting, ContentLoading, NavigationCompleted, each with a NavigationId), and
// which of their endings is a failure the shell shows a page of its own for. Portable: the
// numbers are the runtime's, the decisions are the shell's.
//
// What the runtime does, and what this follows:
// - a redirect raises NavigationStarting again with the same id; NavigationCompleted comes once
//   per id, also for a navigation that was cancelled or replaced by a newer one;
// - a document (the server's, or the runtime's own error page) arrives at ContentLoading; a
//   navigation that turns into a download has none, and the page shown before stays;
// - IsSuccess is FALSE for an HTTP error answer (the server's page shows), a cancelled or
//   replaced navigation, window.stop() and a download, none of which is a failure to reach.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/navigation.h"

namespace shell::engine {

// The runtime's web error statuses, in its own numbering. A value not named here (the list grows
// with new runtimes) counts as unknown.
enum class WebErrorStatus : int {
  unknown = 0,
  certificate_common_name_is_incorrect = 1,
  certificate_expired = 2,
  client_certificate_contains_errors = 3,
  certificate_revoked = 4,
  certificate_is_invalid = 5,
  server_unreachable = 6,
  timeout = 7,
  error_http_invalid_server_response = 8,
  connection_aborted = 9,
  connection_reset = 10,
  disconnected = 11,
  cannot_connect = 12,
  host_name_not_resolved = 13,
  operation_canceled = 14,
  redirect_failed = 15,
  unexpected_error = 16,
  valid_authentication_credentials_required = 17,
  valid_proxy_authentication_required = 18,
};

// The runtime's name of a status without its prefix ("HOST_NAME_NOT_RESOLVED"); "UNKNOWN" for a
// value not named above.
[[nodiscard]] std::string_view web_error_status_name(int status);

// How one top-level navigation ended.
struct NavigationEnd {
  std::string uri;  // the address asked for (before any redirect)
  bool success = false;
  int web_error_status = 0;
  int http_status = 0;          // 0: no HTTP answer arrived
  bool content_loaded = false;  // a document of the server's arrived (not the error page)
  bool timed_out = false;       // stopped by the shell's own time-out before any answer
};

// The failure to report for `end`, or nullopt when nothing of ours belongs on screen: it
// succeeded, the server answered (its page shows, an HTTP error page included), it was
// cancelled, replaced or stopped by the page, or it turned into a download. `timeout` is the
// shell's time-out, for the text of a navigation it stopped.
[[nodiscard]] std::optional<NavigationFailure> navigation_failure(
    const NavigationEnd& end, std::chrono::milliseconds timeout);

// The navigations of one view under way, by id. Main thread.
class NavigationBook {
 public:
  // NavigationStarting for `id` at `uri`. True when it is a new navigation, false for a
  // redirect hop of one under way (same id).
  bool started(std::uint64_t id, std::string_view uri);
  // ContentLoading for `id`: a document arrives, `error_page` when it is the runtime's own. The
  // address of the document now shown, or nullopt for an id not under way.
  std::optional<std::string> content_loading(std::uint64_t id, bool error_page);
  // Our own time-out stopped the latest navigation before any answer.
  void timed_out();
  // NavigationCompleted for `id`: how it ended, or nullopt for an id not under way (ended
  // already) or one that a newer navigation replaced (only the latest one is reported).
  std::optional<NavigationEnd> completed(std::uint64_t id, bool success, int web_error_status,
                                         int http_status);

  // Navigations started and not completed.
  [[nodiscard]] std::size_t outstanding() const { return entries_.size(); }
  // The latest navigation is under way and has had no document yet: a time-out may stop it.
  [[nodiscard]] bool awaiting_answer() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string asked;    // the first address
    std::string current;  // the address after the redirects so far
    bool content = false;
    bool error_page = false;
    bool timed_out = false;
  };
  Entry* find(std::uint64_t id);

  std::vector<Entry> entries_;
  std::optional<std::uint64_t> latest_;
};

}  // namespace shell::engine
