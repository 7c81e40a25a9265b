/*
 * Checks when a failed page load is replaced by the app's own page, and when that load is tried
 * again. A failure and the network state give a reason, the reason goes into the address of the
 * page, and UnreachableGuard remembers which address the page stands in for. Tests drive the guard
 * as a window would: failed() yields the page, committed() tells it what is now showing, and
 * network_changed() answers whether to retry.
 */
#include "shell/unreachable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::NavigationFailure;
using shell::UnreachableGuard;
using shell::UnreachableReason;
using Kind = shell::NavigationFailureKind;
using R = UnreachableReason;

// Has no trailing slash, so the tests append paths that start with one.
const std::string kOrigin = "quorvane://app";
const std::string kHost = "https://team.quorvane.com/";

// Builds a failure with a fixed engine text; cases name an address only where the address matters.
NavigationFailure failure(Kind kind, std::string uri = kHost) {
  return NavigationFailure{std::move(uri), kind, "engine says no"};
}

TEST(UnreachableReason, FromFailureAndNetwork) {
  struct Case {
    const char* name;
    NavigationFailure failed;
    bool network;
    // Empty means that no page is shown: so for the app's own origin and for schemes such as
    // mailto. A missing network turns the other tested kinds into offline, but a certificate
    // failure stays not_private.
    std::optional<R> want;
  };
  const Case cases[] = {
      {"name not resolved", failure(Kind::name_not_resolved), true, R::not_found},
      {"name not resolved offline", failure(Kind::name_not_resolved), false, R::offline},
      {"refused", failure(Kind::refused_or_reset), true, R::no_answer},
      {"refused offline", failure(Kind::refused_or_reset), false, R::offline},
      {"time-out", failure(Kind::timed_out), true, R::no_answer},
      {"time-out offline", failure(Kind::timed_out), false, R::offline},
      {"no route", failure(Kind::offline), true, R::offline},
      {"anything else", failure(Kind::other), true, R::no_answer},
      {"certificate", failure(Kind::tls), true, R::not_private},
      {"certificate offline still not private", failure(Kind::tls), false, R::not_private},
      {"plain http", failure(Kind::refused_or_reset, "http://team.quorvane.com/"), true,
       R::no_answer},
      {"own origin", failure(Kind::refused_or_reset, kOrigin + "/x"), true, std::nullopt},
      {"other scheme", failure(Kind::other, "mailto:a@b.c"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::unreachable_reason(c.failed, c.network), c.want);
  }
}

TEST(UnreachablePage, AddressCarriesTheFailureEncoded) {
  // Picks characters that would break a query: the space becomes %20, the percent sign %25, and ü
  // is encoded as its two UTF-8 bytes, %C3%BC. The & and # of the failed address must not end the
  // parameter.
  NavigationFailure f{"https://team.quorvane.com/a b?x=1&y=ü#f", Kind::timed_out,
                      "Error resolving “x”: 50% & more"};
  EXPECT_EQ(shell::unreachable_page_url(kOrigin, f, R::no_answer, false),
            "quorvane://app/unreachable.html?url=https%3A%2F%2Fteam.quorvane.com%2Fa%20b%3Fx%3D1%"
            "26y%3D%C3%BC%23f&reason=no-answer&details=Error%20resolving%20%E2%80%9Cx%E2%80%9D%"
            "3A%2050%25%20%26%20more");
  // An empty engine text drops the details parameter altogether, and the last argument adds the
  // bare &auto.
  f.engine_text.clear();
  EXPECT_EQ(shell::unreachable_page_url(kOrigin, f, R::offline, true),
            "quorvane://app/unreachable.html?url=https%3A%2F%2Fteam.quorvane.com%2Fa%20b%3Fx%3D1%"
            "26y%3D%C3%BC%23f&reason=offline&auto");
  for (auto [reason, name] : {std::pair{R::offline, "offline"},
                              {R::not_found, "not-found"},
                              {R::no_answer, "no-answer"},
                              {R::not_private, "not-private"}}) {
    EXPECT_EQ(shell::reason_name(reason), name);
  }
}

TEST(UnreachablePage, RecognisedOnlyOnTheOwnOrigin) {
  EXPECT_TRUE(shell::is_unreachable_page(kOrigin, kOrigin + "/unreachable.html"));
  EXPECT_TRUE(shell::is_unreachable_page(kOrigin, kOrigin + "/unreachable.html?url=x"));
  EXPECT_FALSE(shell::is_unreachable_page(kOrigin, kOrigin + "/unreachable.htmlx"));
  EXPECT_FALSE(shell::is_unreachable_page(kOrigin, kOrigin + "/index.html"));
  EXPECT_FALSE(shell::is_unreachable_page(kOrigin, "quorvane://application/unreachable.html"));
  EXPECT_FALSE(shell::is_unreachable_page(kOrigin, "https://evil.example/unreachable.html"));
}

// The guard as a window lives it: a failure shows our page, the network comes back, one retry.
TEST(UnreachableGuard, OneRetryPerNetworkChange) {
  UnreachableGuard guard(kOrigin);
  EXPECT_FALSE(guard.network_changed(true)) << "nothing to retry before a failure";

  auto page = guard.failed(failure(Kind::name_not_resolved), false);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("reason=offline"), std::string::npos);
  EXPECT_EQ(page->find("&auto"), std::string::npos);
  guard.committed(*page);
  EXPECT_EQ(guard.standing_in_for(), kHost);

  EXPECT_FALSE(guard.network_changed(false)) << "no retry without a network";
  // Answering true uses up the retry, so the repeat below gets false until another failure arms it
  // again.
  EXPECT_TRUE(guard.network_changed(true));
  EXPECT_FALSE(guard.network_changed(true)) << "a burst of notifications is one change";

  // The retry failed too: the page again, saying that it tried.
  page = guard.failed(failure(Kind::refused_or_reset), true);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("reason=no-answer&auto"), std::string::npos);
  guard.committed(*page);
  // The next change retries again; a click on "Try again" that fails shows the plain page.
  EXPECT_TRUE(guard.network_changed(true));
  // The first failure after a retry is taken as that retry's result and carries &auto. The second
  // one has no network change before it, so it counts as the user's own attempt.
  page = guard.failed(failure(Kind::timed_out), true);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("&auto"), std::string::npos);
  page = guard.failed(failure(Kind::timed_out), true);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find("&auto"), std::string::npos);

  // The workspace answered: nothing more to retry.
  guard.committed(kHost);
  // Committing the real address, instead of the page, clears what the guard remembers.
  EXPECT_FALSE(guard.standing_in_for().has_value());
  EXPECT_FALSE(guard.network_changed(true));
}

TEST(UnreachableGuard, LeavingThePageEndsTheRetries) {
  UnreachableGuard guard(kOrigin);
  auto page = guard.failed(failure(Kind::tls), true);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("reason=not-private"), std::string::npos);
  guard.committed(*page);
  EXPECT_TRUE(guard.network_changed(true));
  // "Use a different workspace" while the retry waits: the launcher shows, nothing is retried.
  guard.committed(kOrigin + "/index.html?switch");
  // The launcher shares the origin but is not the unreachable page, so it ends the standing in
  // even though a retry had just been granted.
  EXPECT_FALSE(guard.standing_in_for().has_value());
  EXPECT_FALSE(guard.network_changed(true));
  // A failed own-origin page is not ours to stand in for.
  EXPECT_FALSE(guard.failed(failure(Kind::other, kOrigin + "/x"), true).has_value());
  EXPECT_FALSE(guard.standing_in_for().has_value());
}

}  // namespace
