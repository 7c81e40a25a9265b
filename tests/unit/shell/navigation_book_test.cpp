// Navigations as the WebView2 runtime reports them (by id, with redirects, content and endings
// that are not failures), and the failure kinds its web error statuses stand for: the same
// reason on the unreachable page as the Linux engine gives for the same fault.
#include "navigation_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/unreachable.h"

namespace {

using shell::NavigationFailureKind;
using shell::engine::navigation_failure;
using shell::engine::NavigationBook;
using shell::engine::NavigationEnd;
using shell::engine::web_error_status_name;
using Kind = NavigationFailureKind;
using namespace std::chrono_literals;

// Each table row and several book tests use this address, and a reported failure must carry it
// back unchanged.
constexpr const char* kPage = "https://team.quorvane.com/";

// Each row goes through two steps: navigation_failure decides whether an ending is reported and as
// which kind, then unreachable_reason turns that kind into the page's reason. Rows that want
// nothing cover endings where the server answered (404, 500, 401) or where the load was dropped,
// such as status 14 or 9.
TEST(NavigationFailure, OnlyFailuresToReachAreReported) {
  struct Case {
    const char* name;
    // In order: address, success, web error status, HTTP status, whether content loaded, whether
    // our own time-out fired. The rows "cancelled or replaced" and "our own time-out" differ only
    // in the last flag: both end with status 14 and HTTP 0, yet only the flagged one is a failure.
    NavigationEnd end;
    std::optional<Kind> want;
    const char* reason;   // the unreachable page's reason; nullptr when nothing is reported
    const char* details;  // part of the details
  };
  const Case cases[] = {
      {"success", {kPage, true, 0, 200, true, false}, std::nullopt, nullptr, ""},
      {"404 with the server's page",
       {kPage, false, 0, 404, true, false},
       std::nullopt,
       nullptr,
       ""},
      {"500 whose page did not arrive",
       {kPage, false, 0, 500, false, false},
       std::nullopt,
       nullptr,
       ""},
      {"401 asking for credentials",
       {kPage, false, 17, 401, true, false},
       std::nullopt,
       nullptr,
       ""},
      {"cancelled or replaced", {kPage, false, 14, 0, false, false}, std::nullopt, nullptr, ""},
      {"window.stop() on the page",
       {kPage, false, 14, 200, true, false},
       std::nullopt,
       nullptr,
       ""},
      {"turned into a download", {kPage, false, 9, 0, false, false}, std::nullopt, nullptr, ""},
      {"name not resolved",
       {kPage, false, 13, 0, false, false},
       Kind::name_not_resolved,
       "not-found",
       "HOST_NAME_NOT_RESOLVED"},
      {"certificate expired",
       {kPage, false, 2, 0, false, false},
       Kind::tls,
       "not-private",
       "CERTIFICATE_EXPIRED"},
      {"certificate for another name",
       {kPage, false, 1, 0, false, false},
       Kind::tls,
       "not-private",
       "CERTIFICATE_COMMON_NAME_IS_INCORRECT"},
      {"certificate revoked",
       {kPage, false, 4, 0, false, false},
       Kind::tls,
       "not-private",
       "CERTIFICATE_REVOKED"},
      {"certificate invalid",
       {kPage, false, 5, 0, false, false},
       Kind::tls,
       "not-private",
       "CERTIFICATE_IS_INVALID"},
      {"refused",
       {kPage, false, 12, 0, false, false},
       Kind::refused_or_reset,
       "no-answer",
       "CANNOT_CONNECT"},
      {"reset",
       {kPage, false, 10, 0, false, false},
       Kind::refused_or_reset,
       "no-answer",
       "CONNECTION_RESET"},
      {"server unreachable",
       {kPage, false, 6, 0, false, false},
       Kind::refused_or_reset,
       "no-answer",
       "SERVER_UNREACHABLE"},
      {"runtime's time-out",
       {kPage, false, 7, 0, false, false},
       Kind::timed_out,
       "no-answer",
       "TIMEOUT"},
      {"network lost",
       {kPage, false, 11, 0, false, false},
       Kind::offline,
       "offline",
       "DISCONNECTED"},
      {"redirect failed",
       {kPage, false, 15, 0, false, false},
       Kind::other,
       "no-answer",
       "REDIRECT_FAILED"},
      {"a status of a newer runtime",
       {kPage, false, 40, 0, false, false},
       Kind::other,
       "no-answer",
       "UNKNOWN (web error status 40)"},
      {"our own time-out",
       {kPage, false, 14, 0, false, true},
       Kind::timed_out,
       "no-answer",
       "No answer within 30000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit shows up only in the text of our own time-out, "No answer within 30000 ms"; the
    // runtime's time-out, status 7, is named by its status instead.
    const auto failure = navigation_failure(c.end, 30000ms);
    ASSERT_EQ(failure.has_value(), c.want.has_value());
    // Rows without a failure must stop here, because their reason is a null pointer and cannot be
    // compared as text below.
    if (!failure) continue;
    EXPECT_EQ(failure->kind, *c.want);
    EXPECT_EQ(failure->uri, kPage);
    // Only a part is looked for, so the rest of the text may change without breaking the row. On a
    // mismatch the whole text is printed.
    EXPECT_NE(failure->engine_text.find(c.details), std::string::npos) << failure->engine_text;
    const auto reason = shell::unreachable_reason(*failure, true);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(shell::reason_name(*reason), c.reason);
  }
}

// Numbers on both sides of the named range, -1 and 19, give the same name as 0, so a status the
// table does not list still yields printable text.
TEST(NavigationFailure, StatusNamesFollowTheRuntimesNumbering) {
  EXPECT_EQ(web_error_status_name(0), "UNKNOWN");
  EXPECT_EQ(web_error_status_name(9), "CONNECTION_ABORTED");
  EXPECT_EQ(web_error_status_name(14), "OPERATION_CANCELED");
  EXPECT_EQ(web_error_status_name(18), "VALID_PROXY_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(web_error_status_name(19), "UNKNOWN");
  EXPECT_EQ(web_error_status_name(-1), "UNKNOWN");
}

// The runtime repeats the start of a navigation with the same id for each redirect. Only the first
// start of id 7 returns true, and the three starts count as one outstanding navigation.
TEST(NavigationBook, ARedirectIsOneNavigationCompletedOnce) {
  NavigationBook book;
  EXPECT_TRUE(book.started(7, "https://app.quorvane.com/"));
  EXPECT_FALSE(book.started(7, "https://login.quorvane.com/sso"));
  EXPECT_FALSE(book.started(7, "https://app.quorvane.com/home"));
  EXPECT_EQ(book.outstanding(), 1u);
  EXPECT_TRUE(book.awaiting_answer());
  // The content belongs to the last address reported for the id, so the two earlier ones are no
  // longer returned.
  EXPECT_EQ(book.content_loading(7, false), "https://app.quorvane.com/home");
  EXPECT_FALSE(book.awaiting_answer());  // a page arrived: no time-out stops it
  // The ending, unlike the content, names the address the navigation set out for: "/" and not
  // "/home".
  const auto end = book.completed(7, true, 0, 200);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->uri, "https://app.quorvane.com/");
  EXPECT_TRUE(end->content_loaded);
  EXPECT_EQ(book.outstanding(), 0u);
  // A second completion of the same id, or one never started, changes nothing.
  EXPECT_FALSE(book.completed(7, false, 14, 0).has_value());
  // Id 8 was never started. The count must stay at 0 here, as an unsigned count lowered once more
  // would wrap round.
  EXPECT_FALSE(book.completed(8, false, 14, 0).has_value());
  EXPECT_FALSE(book.content_loading(8, false).has_value());
  EXPECT_EQ(book.outstanding(), 0u);
}

// A second start replaces the first as the one to report, but the first stays outstanding until
// its own completion arrives, hence the count of 2.
TEST(NavigationBook, OnlyTheLatestNavigationIsReported) {
  NavigationBook book;
  EXPECT_TRUE(book.started(1, "https://a.example/"));
  EXPECT_TRUE(book.started(2, "https://b.example/"));
  EXPECT_EQ(book.outstanding(), 2u);
  // The completion of id 1 is still taken off the count, although its ending is withheld.
  EXPECT_FALSE(book.completed(1, false, 14, 0).has_value());  // replaced
  EXPECT_EQ(book.outstanding(), 1u);
  const auto end = book.completed(2, false, 13, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->uri, "https://b.example/");
  EXPECT_FALSE(end->content_loaded);
  EXPECT_EQ(book.outstanding(), 0u);
}

// When the flag for an error page is set, the content still ends the wait, but it must not count
// as loaded content. The ending then remains a failure with status 13.
TEST(NavigationBook, TheRuntimesErrorPageIsNoAnswerOfTheServer) {
  NavigationBook book;
  book.started(3, kPage);
  EXPECT_EQ(book.content_loading(3, true), kPage);
  EXPECT_FALSE(book.awaiting_answer());
  const auto end = book.completed(3, false, 13, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->content_loaded);
  ASSERT_TRUE(navigation_failure(*end, 30000ms).has_value());
}

// The mark set by timed_out() has to be in the book before the completion comes in. Status 14
// alone reads as a cancelled load, which is not reported.
TEST(NavigationBook, OurTimeOutNamesTheEnding) {
  NavigationBook book;
  book.started(4, kPage);
  book.timed_out();
  const auto end = book.completed(4, false, 14, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->timed_out);
  // A limit other than the table's 30000 ms shows that the text is built from the argument.
  const auto failure = navigation_failure(*end, 500ms);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Kind::timed_out);
  EXPECT_EQ(failure->engine_text, "No answer within 500 ms");
  // Without a navigation under way there is nothing to mark.
  book.timed_out();
  // Navigation 4 was completed above, so the book is empty and the late mark must not make it look
  // busy.
  EXPECT_FALSE(book.awaiting_answer());
}

}  // namespace
