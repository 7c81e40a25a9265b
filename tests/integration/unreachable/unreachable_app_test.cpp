// Our page for a workspace that cannot be reached, as the program shows it: the failure's words
// and host, "Try again", "Use a different workspace", the retry after a network change, and a
// certificate failure that never lets the remote page through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "product_window.h"
#include "shell/gtk.h"

namespace {

using namespace qvtest;

const std::string kBase = QV_APP_BASE;
const std::string kOwnOrigin = "quorvane://app";
const std::string kPage = kOwnOrigin + "/unreachable.html";
const std::string kSlow = "slow." + kBase;
const std::string kUntrusted = "untrusted." + kBase;

// A local port on which nothing listens (a connection to it is refused).
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class Unreachable : public ProductWindowTest {
 protected:
  void SetUp() override {
    auto server = WebServer::start({kBase});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    server_->put("https://" + kUntrusted + "/", "<!doctype html><body>remote page</body>");
    quorvane::RunOptions options;
    options.proxy_url = server_->proxy_url();
    // Only the slow host's certificate is trusted; the untrusted one has the same certificate,
    // which the engine does not know.
    options.trusted_certificates = server_->trust({kSlow});
    // Names and addresses the system itself resolves and connects to.
    options.proxy_ignore_hosts = {"*.invalid", "127.0.0.1"};
    options.navigation_timeout = 2s;
    options.without_tray = true;
    start(std::move(options));
    if (HasFatalFailure()) return;
    g_signal_connect(driver_->view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       auto* test = static_cast<Unreachable*>(self);
                       if (event == WEBKIT_LOAD_COMMITTED)
                         test->committed_.push_back(webkit_web_view_get_uri(view));
                       if (event == WEBKIT_LOAD_STARTED) test->finished_.clear();
                       if (event == WEBKIT_LOAD_FINISHED)
                         test->finished_ = webkit_web_view_get_uri(view);
                     }),
                     this);
  }
  void TearDown() override {
    if (driver_ && driver_->view() != nullptr)
      g_signal_handlers_disconnect_by_data(driver_->view(), this);
  }

  bool shows_our_page(std::chrono::milliseconds timeout = 15s) {
    return pump_until(
        [&] { return finished_ == driver_->uri() && finished_.starts_with(kPage + "?"); }, timeout);
  }
  // How many times our page has been shown.
  long our_pages() {
    return std::count_if(committed_.begin(), committed_.end(),
                         [](const std::string& uri) { return uri.starts_with(kPage + "?"); });
  }
  // The user's road: "slow" typed in the launcher's prompt, which never answers.
  void open_slow_through_launcher() {
    ASSERT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
    value(
        "document.getElementById('workspace').value = 'slow';"
        "document.getElementById('form').requestSubmit();");
    ASSERT_TRUE(shows_our_page());
  }
  void open(const std::string& url) { webkit_web_view_load_uri(driver_->view(), url.c_str()); }
  void click(const std::string& id) { value("document.getElementById('" + id + "').click();"); }
  std::string text(const std::string& id) {
    return value("return document.getElementById('" + id + "').textContent;").get<std::string>();
  }

  std::vector<std::string> committed_;  // every page the window committed, in order
  std::string finished_;                // the page last loaded completely; empty while loading
};

TEST_F(Unreachable, EachFailureShowsItsWordsAndTheHost) {
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  server_->hang(kSlow, true);
  struct Case {
    const char* name;
    std::string url;
    std::string host;
    std::string title;
    std::string words;  // part of the line under the title
  };
  const Case cases[] = {
      {"name does not resolve", "https://nosuch.invalid/", "nosuch.invalid", "Workspace not found",
       "There is no workspace at nosuch.invalid. Check the name"},
      {"connection refused", "https://" + refused + "/", refused, "The server isn't answering",
       refused + " didn't answer."},
      {"never answers", "https://" + kSlow + "/meeting/42", kSlow, "The server isn't answering",
       kSlow + " didn't answer."},
      {"certificate not trusted", "https://" + kUntrusted + "/", kUntrusted,
       "Your connection is not private", "Quorvane didn't open " + kUntrusted + " because"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(driver_->load(kOwnOrigin + "/index.html?switch").has_value());
    open(c.url);
    ASSERT_TRUE(shows_our_page()) << driver_->uri();
    EXPECT_EQ(text("title"), c.title);
    EXPECT_EQ(text("host"), c.host);
    EXPECT_NE(text("reason").find(c.words), std::string::npos) << text("reason");
    // Two ways on, and nothing else: no way past a failure (a certificate's included).
    EXPECT_EQ(value("return [...document.querySelectorAll('button, a, input')].map(b => b.id);"),
              nlohmann::json({"retry", "switch"}));
    // The keyboard starts on "Try again", which names the reason to a screen reader.
    EXPECT_EQ(value("return document.activeElement.id;"), "retry");
    EXPECT_EQ(value("return document.getElementById('retry').getAttribute('aria-describedby');"),
              "reason");
    // The engine's own words are there only for who opens the details.
    EXPECT_EQ(value("const d = document.getElementById('more'); return !d.open &&"
                    " !d.classList.contains('hidden') && document.getElementById('details')"
                    ".textContent !== '';"),
              true);
    EXPECT_EQ(text("note"), "Quorvane tries again by itself when your network changes.");
    if (std::string(c.name) == "never answers") screenshot("unreachable.png");
  }
  for (const auto& uri : committed_) EXPECT_FALSE(uri.starts_with("https://")) << uri;
}

// A certificate failure shows our page whatever the page is asked to do: a retry fails again, and
// the remote page never commits.
TEST_F(Unreachable, CertificateFailureNeverShowsTheRemotePage) {
  open("https://" + kUntrusted + "/");
  ASSERT_TRUE(shows_our_page());
  click("retry");
  pump_for(1500ms);
  ASSERT_TRUE(shows_our_page());
  EXPECT_EQ(text("title"), "Your connection is not private");
  shell::gtk::network_changed(driver_->app(), true);
  pump_for(2500ms);
  ASSERT_TRUE(shows_our_page());
  for (const auto& uri : committed_) EXPECT_FALSE(uri.starts_with("https://")) << uri;
}

// The user's road: the workspace typed in the launcher does not answer; once the service answers,
// "Try again" reaches it.
TEST_F(Unreachable, TryAgainReachesTheWorkspaceOnceItAnswers) {
  server_->hang(kSlow, true);
  ASSERT_NO_FATAL_FAILURE(open_slow_through_launcher());
  EXPECT_EQ(text("host"), kSlow);
  // Still not answering: the page again.
  const long shown = our_pages();
  click("retry");
  ASSERT_TRUE(pump_until([&] { return our_pages() > shown; }, 10s));
  ASSERT_TRUE(shows_our_page());
  EXPECT_EQ(text("host"), kSlow);

  server_->hang(kSlow, false);
  server_->put("https://" + kSlow + "/", "<!doctype html><body>hosted</body>");
  click("retry");
  ASSERT_TRUE(pump_until([&] { return driver_->uri() == "https://" + kSlow + "/"; }, 10s))
      << driver_->uri();
  EXPECT_TRUE(page_holds("document.body.textContent === 'hosted'"));
}

TEST_F(Unreachable, UseADifferentWorkspaceForgetsTheHost) {
  server_->hang(kSlow, true);
  ASSERT_NO_FATAL_FAILURE(open_slow_through_launcher());
  click("switch");
  ASSERT_TRUE(pump_until([&] { return driver_->uri().starts_with(kOwnOrigin + "/index.html"); }));
  EXPECT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
  EXPECT_EQ(value("return document.activeElement.id;"), "workspace");
  EXPECT_EQ(value("return localStorage.getItem('quorvane.workspace');"), nullptr);
  // Nothing is retried once the launcher shows.
  shell::gtk::network_changed(driver_->app(), true);
  pump_for(1500ms);
  EXPECT_TRUE(driver_->uri().starts_with(kOwnOrigin + "/index.html")) << driver_->uri();
}

// When the network changes the page says so and retries, once per change.
TEST_F(Unreachable, RetriesOncePerNetworkChange) {
  server_->hang(kSlow, true);
  open("https://" + kSlow + "/");
  ASSERT_TRUE(shows_our_page());
  const std::string first = driver_->uri();
  EXPECT_EQ(first.find("&auto"), std::string::npos);

  // No network yet: nothing happens.
  shell::gtk::network_changed(driver_->app(), false);
  pump_for(1500ms);
  EXPECT_EQ(driver_->uri(), first);

  // A burst of notifications: one retry, said first; it fails, and the page says it tried.
  shell::gtk::network_changed(driver_->app(), true);
  shell::gtk::network_changed(driver_->app(), true);
  EXPECT_TRUE(
      page_holds("document.getElementById('note').textContent ==="
                 " 'Your network changed. Trying again…'"));
  ASSERT_TRUE(pump_until([&] { return driver_->uri() != first; }, 5s));
  ASSERT_TRUE(shows_our_page());
  EXPECT_NE(driver_->uri().find("&auto"), std::string::npos);
  EXPECT_EQ(text("note"),
            "Tried again after the network changed; Quorvane tries again at the next change.");
  pump_for(4s);
  EXPECT_EQ(our_pages(), 2) << "one retry for the burst";

  // The next change, with the service answering: the workspace shows.
  server_->hang(kSlow, false);
  server_->put("https://" + kSlow + "/", "<!doctype html><body>hosted</body>");
  shell::gtk::network_changed(driver_->app(), true);
  ASSERT_TRUE(pump_until([&] { return driver_->uri() == "https://" + kSlow + "/"; }, 10s))
      << driver_->uri();
}

}  // namespace
