// The WebView2 host on wine against the stand-in runtime beside this test: how it loads the
// runtime and creates its view, what it asks of the view, how it answers intercepted requests (at
// once and through a deferral), and what it decides about navigations, new windows, permissions
// and crashed processes.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"
#include "win32/webview2_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::win32::Responder;
using shell::win32::WebRequest;
using shell::win32::WebResponse;
using shell::win32::WebView2Loader;
using shell::win32::WebViewHost;

constexpr const char* kOwn = "https://quorvane.localhost/";

// Parsed anew on each call, so the result is a snapshot: a test has to ask again to see calls made
// since.
json record() {
  return json::parse(standin_record());
}

// Keeps the record's order, so the first element is the earliest call and back() the latest.
// Entries without a "call" key read as "" and are passed over.
std::vector<json> calls(const char* name) {
  std::vector<json> out;
  for (const auto& e : record()) {
    if (e.value("call", "") == name) out.push_back(e);
  }
  return out;
}

// Gives JSON null while the request is still open, which the deferral tests use to tell "not
// answered yet" from an answer.
json response(int id) {
  return json::parse(standin_response(id));
}

// Empties this thread's queue without blocking. Messages posted while others are being dispatched
// are handled in the same run, and the loop ends when the queue is empty.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

class WebViewHostTest : public testing::Test {
 protected:
  void SetUp() override {
    // S_FALSE would mean COM was already initialised on this thread, so asking for exactly S_OK
    // also checks that the test before balanced its own call.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvHostTest";
    // The class is not unregistered, so in a second test of the same process this call fails and
    // CreateWindowExW finds the class from the first one.
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"host test", WS_OVERLAPPEDWINDOW, 0, 0, 800,
                              600, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    profile_ = fs::temp_directory_path() / "qv-webview2-host-test";
    // Tests count calls exactly, for example one "Navigate", so entries left by an earlier test
    // have to go first.
    standin_clear_record();
  }
  void TearDown() override {
    // The order matters: the host closes its view while the window and COM still exist, then the
    // window goes, then leftover messages are drained, and COM ends last.
    host_.reset();
    if (window_ != nullptr) DestroyWindow(window_);
    pump();
    CoUninitialize();
  }

  // Hands errors back instead of asserting, so a test can also look at a failed creation. The
  // callbacks capture the fixture, so the host must not outlive it.
  shell::win32::Result<std::unique_ptr<WebViewHost>> create() {
    auto loader = WebView2Loader::load(shell::win32::program_folder());
    if (!loader) return std::unexpected(loader.error());
    shell::win32::WebViewOptions options;
    options.user_data = profile_;
    // The only filter: requests to any other host stay with the runtime and do not reach the
    // request callback.
    options.filters = {L"https://quorvane.localhost/*"};
    options.document_script = L"window.__bridge = 1;";
    shell::win32::WebViewEvents events;
    events.request = [this](WebRequest request, std::shared_ptr<Responder> responder) {
      seen_.push_back(request.uri);
      // The placeholder keeps a request without the header apart from one whose header is empty.
      origins_.push_back(request.header("Origin").value_or("<none>"));
      bodies_.push_back(request.body);
      // Read at each request, so a test may set it after start(). Keeping the responder past the
      // return is what turns the answer into a later one.
      if (hold_) {
        held_.push_back(std::move(responder));
        return;
      }
      // The method goes into the body so a test can see that its own request was answered: a GET
      // gives "for GET".
      responder->respond({200, "OK", {{"Content-Type", "text/plain"}}, "for " + request.method});
    };
    events.allow_navigation = [this](std::string_view uri) {
      return !uri.starts_with("https://blocked.example/");
    };
    events.navigation_starting = [this](std::uint64_t id, std::string_view uri, bool redirected) {
      navigations_.emplace_back(uri);
      events_.push_back("start " + std::to_string(id) + " " + std::string(uri) +
                        (redirected ? " redirected" : ""));
    };
    events.content_loading = [this](std::uint64_t id, bool error_page) {
      events_.push_back("content " + std::to_string(id) + (error_page ? " error page" : ""));
    };
    events.navigation_completed = [this](std::uint64_t id, bool success, int status, int http) {
      // The two numbers are the runtime's error status and the HTTP status, in that order: a page
      // that is not found gives "completed 2 failed 0 404".
      events_.push_back("completed " + std::to_string(id) + (success ? " ok" : " failed") + " " +
                        std::to_string(status) + " " + std::to_string(http));
    };
    // Read once, while the host is being created, so it has to be set before start(). Otherwise
    // both callbacks stay empty and the host falls back to its own answer.
    if (decide_) {
      events.allow_new_window = [this](std::string_view uri) {
        asked_.emplace_back(uri);
        return uri.starts_with("https://ok.example/");
      };
      events.allow_permission = [this](COREWEBVIEW2_PERMISSION_KIND kind, std::string_view uri) {
        // The kind is stored as its number, so a notification request reads "4 " followed by the
        // address of the page asking.
        asked_.push_back(std::to_string(kind) + " " + std::string(uri));
        return kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS;
      };
    }
    events.title_changed = [this](std::string_view title) { titles_.emplace_back(title); };
    events.failed = [this](std::string text) { failures_.push_back(std::move(text)); };
    events.close_requested = [this] { ++close_requests_; };
    events.web_message = [this](std::string_view source, std::string_view json) {
      web_messages_.push_back(std::string(source) + " " + std::string(json));
    };
    return WebViewHost::create(*loader, window_, options, events);
  }
  // Fatal assertions need a function returning void, so this wraps create(), which returns a
  // value.
  void start() {
    auto host = create();
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
  }

  HWND window_ = nullptr;
  fs::path profile_;
  std::unique_ptr<WebViewHost> host_;
  bool hold_ = false;
  bool decide_ = false;
  std::vector<std::string> asked_;
  // Responders not yet answered. Dropping the last reference to one is itself an event: the host
  // then answers the request with 500.
  std::vector<std::shared_ptr<Responder>> held_;
  std::vector<std::string> seen_, origins_, bodies_, navigations_, titles_, failures_;
  std::vector<std::string> events_;  // navigation events, in order
  std::vector<std::string> web_messages_;
  int close_requests_ = 0;
};

TEST_F(WebViewHostTest, CreatesItsViewInOrderAndAsksForWhatItNeeds) {
  start();
  const json all = record();
  // The runtime is looked for before an environment is asked for, from a single-threaded
  // apartment, with the profile folder given.
  std::vector<std::string> order;
  for (const auto& e : all) order.push_back(e.value("call", e.value("event", "")));
  // A name that was not recorded gives order.size(), which is less than nothing, so a missing
  // earlier call fails the comparison.
  auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(at("GetAvailableCoreWebView2BrowserVersionString"),
            at("CreateCoreWebView2EnvironmentWithOptions"));
  EXPECT_LT(at("CreateCoreWebView2EnvironmentWithOptions"), at("CreateCoreWebView2Controller"));
  const auto env = calls("CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_TRUE(env[0]["apartment_sta"].get<bool>());
  EXPECT_EQ(fs::path(env[0]["userDataFolder"].get<std::string>()), profile_);
  EXPECT_EQ(env[0]["folder"], "");  // the installed runtime
  EXPECT_TRUE(calls("CreateCoreWebView2Controller")[0]["parent_is_window"].get<bool>());

  const auto scripts = calls("AddScriptToExecuteOnDocumentCreated");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0]["script"], "window.__bridge = 1;");
  const auto filters = calls("AddWebResourceRequestedFilter");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["uri"], "https://quorvane.localhost/*");
  EXPECT_EQ(filters[0]["context"], 0);  // every kind of request

  // at(0) throws when the setting was never put, so a missing call fails the test instead of
  // reading past the end.
  EXPECT_EQ(calls("Settings.put_IsWebMessageEnabled").at(0)["value"], true);
  EXPECT_EQ(calls("Settings.put_AreDevToolsEnabled").at(0)["value"], false);
  EXPECT_EQ(calls("Settings.put_AreHostObjectsAllowed").at(0)["value"], false);
  EXPECT_EQ(calls("put_IsVisible").at(0)["value"], true);

  // The client area is smaller than the 800 by 600 asked for, as that size includes the frame and
  // title bar. The view has to match the client area.
  RECT client{};
  GetClientRect(window_, &client);
  const auto bounds = calls("put_Bounds");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back()["bounds"], json({client.left, client.top, client.right, client.bottom}));
  for (const char* event :
       {"add_WebResourceRequested", "add_NavigationStarting", "add_ContentLoading",
        "add_NavigationCompleted", "add_NewWindowRequested", "add_PermissionRequested",
        "add_ProcessFailed", "add_DocumentTitleChanged", "add_WindowCloseRequested"}) {
    // Exactly one registration each: a second one would deliver the same event to the owner twice.
    EXPECT_EQ(calls(event).size(), 1u) << event;
  }
  for (const auto& e : all) EXPECT_FALSE(e.value("unplanned", false)) << e.dump();
}

TEST_F(WebViewHostTest, NavigatesAndServesTheDocumentFromTheProgram) {
  start();
  host_->navigate(std::string(kOwn) + "index.html");
  pump();  // the view navigates later, as the runtime does
  ASSERT_EQ(calls("Navigate").size(), 1u);
  ASSERT_EQ(navigations_, std::vector<std::string>{std::string(kOwn) + "index.html"});
  ASSERT_EQ(seen_, std::vector<std::string>{std::string(kOwn) + "index.html"});
  // Request ids count from 1, and the document is the first request intercepted here.
  const json answer = response(1);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "for GET");
  EXPECT_EQ(answer["headers"]["Content-Type"], "text/plain");
  // A foreign page is let through and reported, and nothing of it reaches the program.
  EXPECT_EQ(standin_navigate("https://elsewhere.example/"), 0);
  EXPECT_EQ(navigations_.back(), "https://elsewhere.example/");
  // Still the one request from the program's own page: the foreign page added a navigation but no
  // request.
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(WebViewHostTest, RequestsCarryTheirOriginAndBody) {
  start();
  struct Case {
    const char* name;
    const char* headers;
    const char* want;
  };
  // The foreign row spells the header name in lower case, so the lookup of "Origin" has to ignore
  // case. All four rows are answered alike: the host passes the origin on and leaves judging it to
  // the owner.
  const Case cases[] = {
      {"own origin", "Origin: https://quorvane.localhost", "https://quorvane.localhost"},
      {"product page", "Origin: https://app.quorvane.com", "https://app.quorvane.com"},
      {"foreign site", "origin: https://evil.example", "https://evil.example"},
      {"no origin", "Content-Type: text/plain", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that each row sees exactly one origin. The bodies are not cleared, which is why
    // the check below takes the last one.
    origins_.clear();
    const int id = standin_request("https://quorvane.localhost/ipc/app.version", "POST", c.headers,
                                   "{\"a\":1}");
    // Zero would mean that no filter matched, as for the other host at the end of this test.
    ASSERT_GT(id, 0);
    ASSERT_EQ(origins_.size(), 1u);
    EXPECT_EQ(origins_[0], c.want);
    EXPECT_EQ(bodies_.back(), "{\"a\":1}");
    EXPECT_EQ(response(id)["body"], "for POST");
  }
  // A request no filter names never reaches the program.
  EXPECT_EQ(standin_request("https://other.localhost/x", "GET", "", ""), 0);
}

TEST_F(WebViewHostTest, LaterAnswersGoThroughADeferral) {
  start();
  hold_ = true;
  const int id = standin_request("https://quorvane.localhost/ipc/slow", "POST", "", "{}");
  ASSERT_EQ(held_.size(), 1u);
  // The callback returned without an answer, so the host had to take a deferral to keep the
  // request open.
  EXPECT_EQ(calls("GetDeferral").size(), 1u);
  EXPECT_TRUE(response(id).is_null());  // still open
  held_[0]->respond({400,
                     "Bad Request",
                     {{"Access-Control-Allow-Origin", "https://a.quorvane.com"}},
                     "\"refused\""});
  const json answer = response(id);
  EXPECT_EQ(answer["status"], 400);
  EXPECT_EQ(answer["body"], "\"refused\"");
  EXPECT_EQ(answer["headers"]["Access-Control-Allow-Origin"], "https://a.quorvane.com");
  // A second answer changes nothing.
  held_[0]->respond({200, "OK", {}, "late"});
  EXPECT_EQ(response(id)["status"], 400);
}

TEST_F(WebViewHostTest, ARequestLeftUnansweredIsNotLeftHanging) {
  start();
  hold_ = true;
  const int id = standin_request("https://quorvane.localhost/ipc/lost", "POST", "", "{}");
  EXPECT_TRUE(response(id).is_null());
  // This lets go of the only reference the test holds, without an answer having been given.
  held_.clear();
  EXPECT_EQ(response(id)["status"], 500);
}

TEST_F(WebViewHostTest, TheOwnerDecidesNavigationsNewWindowsAndPermissions) {
  // Has to come before start(), which decides whether the two deciding callbacks are installed at
  // all.
  decide_ = true;
  start();
  // A navigation the owner refuses is cancelled and never reported as started.
  EXPECT_EQ(standin_navigate("https://blocked.example/x"), -1);
  // The owner is asked for permission first, and the start is reported only after it agreed.
  EXPECT_TRUE(navigations_.empty());
  EXPECT_EQ(standin_navigate("https://quorvane.localhost/index.html"), 1);
  EXPECT_EQ(navigations_.size(), 1u);
  // Refused: handled, nothing opens; allowed: left to the runtime.
  EXPECT_EQ(standin_new_window("https://elsewhere.example/"), 1);
  EXPECT_EQ(standin_new_window("https://ok.example/"), 0);
  EXPECT_EQ(standin_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS),
            COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  EXPECT_EQ(standin_permission(COREWEBVIEW2_PERMISSION_KIND_CAMERA),
            COREWEBVIEW2_PERMISSION_STATE_DENY);
  // The permission entries name the page navigated to above, so that navigation has to come before
  // them. The blocked address is absent because navigations are decided by another callback.
  EXPECT_EQ(asked_, (std::vector<std::string>{"https://elsewhere.example/", "https://ok.example/",
                                              "4 https://quorvane.localhost/index.html",
                                              "2 https://quorvane.localhost/index.html"}));
}

TEST_F(WebViewHostTest, WithoutDecisionsNewWindowsAndPermissionsAreRefused) {
  start();
  EXPECT_EQ(standin_new_window("https://app.quorvane.com/popup"), 1);
  // Refusing means marking the request handled without supplying a window, so this call must not
  // appear.
  EXPECT_TRUE(calls("NewWindowArgs.put_NewWindow").empty());
  // Kind 4 is allowed in the test before, so its refusal here comes from the absent callback and
  // not from the kind.
  for (int kind : {0, 1, 2, 3, 4, 6, 13, 99}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(standin_permission(kind), COREWEBVIEW2_PERMISSION_STATE_DENY);
  }
}

TEST_F(WebViewHostTest, ACrashedRendererReloadsAndABrowserCrashEndsWithAText) {
  start();
  // Runs exactly up to the limit: each crash earns a reload and none is reported as a failure.
  for (int i = 0; i < shell::win32::kMaxRendererReloads; ++i)
    standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(calls("Reload").size(), static_cast<std::size_t>(shell::win32::kMaxRendererReloads));
  EXPECT_TRUE(failures_.empty());
  // A page that loads fine resets the count.
  standin_navigate("https://quorvane.localhost/index.html");
  // Without the reset this crash would be one past the limit and end in a failure text instead of
  // another reload.
  standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(calls("Reload").size(),
            static_cast<std::size_t>(shell::win32::kMaxRendererReloads) + 1);
  EXPECT_TRUE(failures_.empty());
  // Helper processes are the runtime's business.
  standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  EXPECT_TRUE(failures_.empty());
  standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "the web view's browser process ended unexpectedly");
}

// An unresponsive renderer still runs: it is reported every few seconds while a long script lasts.
// It is reloaded once when that lasts long, never given up on, and a renderer that shows signs of
// life (here: a request from its page) starts a new episode.
TEST_F(WebViewHostTest, AnUnresponsiveRendererIsReloadedAtMostOncePerEpisode) {
  start();
  // The number of reports in one episode at which the reload happens. The runs below are sized
  // from it, so they hold if the constant changes.
  const int before = shell::win32::kUnresponsiveReportsBeforeReload;
  auto hang = [](int reports) {
    for (int i = 0; i < reports; ++i)
      standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  };
  // One short of the threshold, so the next single report is the one that triggers the reload.
  hang(before - 1);
  EXPECT_TRUE(calls("Reload").empty());
  hang(1);
  EXPECT_EQ(calls("Reload").size(), 1u);
  hang(4 * before);  // the hang goes on: nothing more
  EXPECT_EQ(calls("Reload").size(), 1u);
  EXPECT_TRUE(failures_.empty());
  // The request counts as a sign of life and sets the episode back to its beginning, so the
  // reports after it count from zero.
  standin_request("https://quorvane.localhost/ipc/ping", "POST", "", "{}");
  hang(before - 1);  // a short episode: left alone
  EXPECT_EQ(calls("Reload").size(), 1u);
  standin_title("Back");
  // A full run of reports in the new episode earns its own single reload, which makes two in
  // total.
  hang(before);
  EXPECT_EQ(calls("Reload").size(), 2u);
  EXPECT_TRUE(failures_.empty());
}

// The runtime's navigation events reach the owner by id: every hop of a redirect, the arrival of
// a document (the runtime's error page marked as such), one ending per id with its HTTP status.
TEST_F(WebViewHostTest, NavigationsAreReportedByIdWithTheirHopsAndDocuments) {
  start();
  struct Case {
    const char* name;
    const char* how;
    std::vector<std::string> want;
  };
  // All rows run on one host, so the ids go on from row to row and the order of the rows matters.
  // A download has no "content" line because no document arrives, and a name that cannot be
  // resolved has one marked as an error page.
  const Case cases[] = {
      {"redirected sign-in",
       R"({"uri":"https://app.quorvane.com/","redirects":["https://login.quorvane.com/sso"]})",
       {"start 1 https://app.quorvane.com/", "start 1 https://login.quorvane.com/sso redirected",
        "content 1", "completed 1 ok 0 200"}},
      {"not found",
       R"({"uri":"https://app.quorvane.com/x","status":404})",
       {"start 2 https://app.quorvane.com/x", "content 2", "completed 2 failed 0 404"}},
      {"download",
       R"({"uri":"https://app.quorvane.com/a.pdf","download":true})",
       {"start 3 https://app.quorvane.com/a.pdf", "completed 3 failed 9 0"}},
      {"name not resolved",
       R"({"uri":"https://nowhere.example/","fail":13})",
       {"start 4 https://nowhere.example/", "content 4 error page", "completed 4 failed 13 0"}},
      {"own page",
       R"({"uri":"https://quorvane.localhost/index.html"})",
       {"start 5 https://quorvane.localhost/index.html", "content 5", "completed 5 ok 0 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    standin_play_navigation(c.how);
    EXPECT_EQ(events_, c.want);
  }
  // A navigation replaced by a newer one completes, cancelled; so does one the owner refuses.
  events_.clear();
  // Held open as id 6, so that there is an unfinished navigation for the next ones to meet.
  standin_play_navigation(R"({"uri":"https://app.quorvane.com/slow","hold":true})");
  // Takes id 7 although it is refused: it completes as cancelled without a start line, and leaves
  // 6 open.
  standin_play_navigation(R"({"uri":"https://blocked.example/"})");
  EXPECT_EQ(events_, (std::vector<std::string>{"start 6 https://app.quorvane.com/slow",
                                               "completed 7 failed 14 0"}));
  standin_play_navigation(R"({"uri":"https://app.quorvane.com/next"})");
  // The vector was not cleared, so these are its third and fourth entries. The new navigation
  // starts before the one it replaces is reported as cancelled.
  EXPECT_EQ(events_[2], "start 8 https://app.quorvane.com/next");
  EXPECT_EQ(events_[3], "completed 6 failed 14 0");
}

// A document the program answers later: its navigation completes only once the deferral did.
TEST_F(WebViewHostTest, ADocumentAnsweredLaterCompletesItsNavigationThen) {
  start();
  hold_ = true;
  EXPECT_EQ(standin_play_navigation(R"({"uri":"https://quorvane.localhost/slow.html"})"), 1);
  // Only the start so far: neither the document nor the ending is reported while the answer is
  // outstanding.
  EXPECT_EQ(events_, std::vector<std::string>{"start 1 https://quorvane.localhost/slow.html"});
  ASSERT_EQ(held_.size(), 1u);
  held_[0]->respond({200, "OK", {{"Content-Type", "text/html"}}, "<html></html>"});
  EXPECT_EQ(events_.size(), 1u);  // the runtime goes on from its message loop
  pump();
  EXPECT_EQ(events_, (std::vector<std::string>{"start 1 https://quorvane.localhost/slow.html",
                                               "content 1", "completed 1 ok 0 200"}));
}

// The view takes the keyboard when asked, and hears of its window's moves.
TEST_F(WebViewHostTest, FocusAndMovesReachTheView) {
  start();
  host_->focus();
  const auto focus = calls("MoveFocus");
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0]["reason"], COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  // The test window uses DefWindowProcW and passes nothing on, so the test has to tell the host
  // about the move itself.
  host_->moved();
  EXPECT_EQ(calls("NotifyParentWindowPositionChanged").size(), 1u);
}

TEST_F(WebViewHostTest, RenderersThatKeepCrashingEndWithAText) {
  start();
  // The limit is included, so there is one crash more than there are reloads. No page loads in
  // between, so the count is not reset.
  for (int i = 0; i <= shell::win32::kMaxRendererReloads; ++i)
    standin_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "the page's renderer process keeps ending");
}

TEST_F(WebViewHostTest, TitleAndCloseRequestsReachTheOwner) {
  start();
  // The dash lies outside ASCII, so the title also has to survive the conversion from the
  // runtime's wide strings.
  standin_title("Workspace — Quorvane");
  EXPECT_EQ(titles_, std::vector<std::string>{"Workspace — Quorvane"});
  standin_close_request();
  EXPECT_EQ(close_requests_, 1);
}

TEST_F(WebViewHostTest, MessagesArePostedInOrderAsJson) {
  start();
  standin_navigate("https://quorvane.localhost/index.html");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host_->post_json("[" + std::to_string(i) + ",\"x\"]"));
  EXPECT_EQ(json::parse(standin_messages()),
            json({"[0,\"x\"]", "[1,\"x\"]", "[2,\"x\"]", "[3,\"x\"]", "[4,\"x\"]"}));
  // Text that does not parse as JSON is turned down with false.
  EXPECT_FALSE(host_->post_json("not json"));
}

// Only the top-level document's messages reach the owner, named by the document that sent them.
TEST_F(WebViewHostTest, TopLevelMessagesReachTheOwnerWithTheirDocument) {
  start();
  standin_navigate("https://acme.quorvane.com/room?x=1");
  // A null source and an empty one both stand for the top-level document here, while a frame's
  // address makes the message one to drop.
  EXPECT_EQ(standin_post_message(R"({"call":1})", nullptr), 1);
  EXPECT_EQ(standin_post_message(R"("text")", ""), 1);
  EXPECT_EQ(standin_post_message(R"({"call":2})", "https://evil.example.com/frame.html"), 0);
  standin_navigate("https://quorvane.localhost/index.html");
  EXPECT_EQ(standin_post_message("[3]", nullptr), 1);
  // Each message carries the document current when it was sent, so the last one names the second
  // page. A JSON string keeps its quotes, as the payload is passed on as raw JSON.
  EXPECT_EQ(web_messages_,
            (std::vector<std::string>{R"(https://acme.quorvane.com/room?x=1 {"call":1})",
                                      R"(https://acme.quorvane.com/room?x=1 "text")",
                                      "https://quorvane.localhost/index.html [3]"}));
}

// The runtime's own clearing where it has one: its answer (S_OK all gone, E_ABORT interrupted)
// is passed on; a runtime without it is told apart before anything is asked.
TEST_F(WebViewHostTest, BrowsingDataIsClearedThroughTheRuntimesCallWhereItHasOne) {
  struct Case {
    const char* name;
    const char* profile;  // QV_STANDIN_NO_PROFILE
    const char* clear;    // QV_STANDIN_CLEAR
    bool asked;
    std::vector<bool> answers;
  };
  // In the last row the host returns false at once and the callback is not called, so no answer is
  // expected at all.
  const Case cases[] = {
      {"all gone", "0", "", true, {true}},
      {"interrupted", "0", "abort", true, {false}},
      {"runtime without the call", "1", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _putenv((std::string("QV_STANDIN_NO_PROFILE=") + c.profile).c_str());
    _putenv((std::string("QV_STANDIN_CLEAR=") + c.clear).c_str());
    // Each row counts its own clearing calls, so those of the row before must not remain.
    standin_clear_record();
    start();
    std::vector<bool> answers;
    EXPECT_EQ(host_->clear_browsing_data([&](bool cleared) { answers.push_back(cleared); }),
              c.asked);
    EXPECT_TRUE(answers.empty());  // the answer comes later, from the message loop
    // Waits up to five seconds for the answer. With no answer expected the loop does not run at
    // all.
    const DWORD until = GetTickCount() + 5000;
    while (answers.size() < c.answers.size() && GetTickCount() < until) {
      pump();
      Sleep(10);
    }
    // One more round, so that a second, unwanted answer would show up in the comparison.
    pump();
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(calls("ClearBrowsingDataAll").size(), c.asked ? 1u : 0u);
    // Without this, the next start() would create a second host on the same window before letting
    // go of the first.
    host_.reset();
  }
  _putenv("QV_STANDIN_NO_PROFILE=");
  _putenv("QV_STANDIN_CLEAR=");
}

TEST_F(WebViewHostTest, ResizingKeepsTheViewFillingTheWindow) {
  start();
  SetWindowPos(window_, nullptr, 0, 0, 1000, 700, SWP_NOZORDER | SWP_NOMOVE);
  // The window's own procedure does not forward size changes, so the host learns the new size only
  // through this call.
  host_->fit(window_);
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(calls("put_Bounds").back()["bounds"],
            json({client.left, client.top, client.right, client.bottom}));
}

TEST_F(WebViewHostTest, ClosingTheHostClosesTheController) {
  start();
  host_.reset();
  EXPECT_EQ(calls("Close").size(), 1u);
}

// The view is the UI thread's: a call from another thread is refused, and the host says so. A
// closed view is never called again, also not by an answer that comes after it closed.
TEST_F(WebViewHostTest, TheViewIsCalledOnlyFromItsThreadAndNeverAfterClose) {
  start();
  shell::win32::Result<void> elsewhere;
  // Joined before the result is read, as the thread writes to a local variable of this test.
  std::thread([&] { elsewhere = host_->execute_script("1"); }).join();
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().find("0x8001010E"), std::string::npos) << elsewhere.error();
  // The refused call does no lasting harm: the view still answers on its own thread.
  EXPECT_TRUE(host_->execute_script("2").has_value());

  hold_ = true;
  const int id = standin_request("https://quorvane.localhost/ipc/late", "POST", "", "{}");
  ASSERT_EQ(held_.size(), 1u);
  // The responder outlives the host here, so the answer below arrives with no view left to take
  // it.
  host_.reset();
  held_[0]->respond({200, "OK", {}, "too late"});
  held_.clear();
  EXPECT_TRUE(response(id).is_null());  // nobody completes the deferral of a closed view
  for (const auto& e : record()) EXPECT_FALSE(e.value("after_close", false)) << e.dump();
}

TEST_F(WebViewHostTest, NoRuntimeIsAClearFailureBeforeAnyEnvironment) {
  _putenv("QV_STANDIN_NO_RUNTIME=1");
  // Calls create() directly, as start() would treat the expected error as a failed test.
  auto host = create();
  // Removed before the first assertion, because a fatal one leaves the test at once and would
  // leave the variable set for later tests.
  _putenv("QV_STANDIN_NO_RUNTIME=");
  ASSERT_FALSE(host.has_value());
  EXPECT_NE(host.error().find("the WebView2 runtime was not found"), std::string::npos)
      << host.error();
  EXPECT_TRUE(host.error().ends_with(shell::win32::kInstallRuntime)) << host.error();
  EXPECT_TRUE(calls("CreateCoreWebView2EnvironmentWithOptions").empty());
}

TEST(WebView2Profile, LivesInTheLocalApplicationData) {
  wchar_t local[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local),
            S_OK);
  const auto profile = shell::win32::profile_folder("com.quorvane.desktop");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, fs::path(local) / L"com.quorvane.desktop" / L"WebView2");
  // Two levels up is the local application data folder itself, which must not be the folder the
  // program runs from.
  EXPECT_NE(profile->parent_path().parent_path(), shell::win32::program_folder());
}

// The loader ships with the program: installing the runtime would not bring it back.
TEST(WebView2Loader, AMissingLoaderIsAClearFailure) {
  const fs::path empty = fs::temp_directory_path() / "qv-no-loader";
  // The folder has to exist, so that the failure comes from the missing DLL and not from a missing
  // path.
  fs::create_directories(empty);
  auto loader = WebView2Loader::load(empty);
  ASSERT_FALSE(loader.has_value());
  EXPECT_NE(loader.error().find("WebView2Loader.dll could not be loaded"), std::string::npos)
      << loader.error();
  EXPECT_TRUE(loader.error().ends_with(shell::win32::kReinstallProgram)) << loader.error();
  // The text must not send the user after the runtime. The search is case-sensitive and covers the
  // whole message, including its closing advice.
  EXPECT_EQ(loader.error().find("Runtime"), std::string::npos) << loader.error();
}

}  // namespace
