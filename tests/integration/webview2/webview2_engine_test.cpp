// The shell on the Windows engine, against the stand-in runtime beside this test program: an
// application built with the shell's builder runs its own message loop, while the stand-in plays
// a page from a script (QV_STANDIN_SCRIPT). Channel messages posted from a worker thread reach the
// page in order, through the main-thread hand-over, and only the document that made the channel.
// Navigations play as the runtime reports them (redirects, HTTP errors, downloads, cancelled and
// failed ones): only real failures get the unreachable page, with the reason Linux gives.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qvtest/answer_script.h"
#include "shell/shell.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOwn = "https://quorvane.localhost";
constexpr int kMessages = 200;

fs::path temp_file(const wchar_t* name) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  return fs::path(temp) / (std::wstring(name) + std::to_wstring(GetCurrentProcessId()));
}

// A call as the bridge posts it from the current document.
json posted_call(std::uint64_t id, const std::string& name, const std::string& channels,
                 json args) {
  json message = {{"call", id}, {"token", "toka"}, {"name", name}, {"body", args.dump()}};
  if (!channels.empty()) message["channels"] = channels;
  return {{"do", "post"}, {"message", message}};
}

// The batches a delivery script carries: [channel, index, message] triples, with its token.
std::optional<std::pair<std::string, json>> delivery(const std::string& script) {
  const auto call = script.find("__deliver(\"");
  if (call == std::string::npos) return std::nullopt;
  const auto token_start = call + std::string_view("__deliver(\"").size();
  const auto token_end = script.find('"', token_start);
  const auto batch_start = script.find('[', token_end);
  const auto batch_end = script.rfind(')');
  if (token_end == std::string::npos || batch_start == std::string::npos || batch_end < batch_start)
    return std::nullopt;
  json batch = json::parse(script.substr(batch_start, batch_end - batch_start), nullptr, false);
  if (!batch.is_array()) return std::nullopt;
  return std::pair{script.substr(token_start, token_end - token_start), std::move(batch)};
}

// The record for a failure message, without the bridge's text.
std::string brief(const json& record) {
  json out = record;
  for (auto& e : out) {
    if (e.contains("script") && e["script"].get<std::string>().size() > 200) e["script"] = "…";
  }
  return out.dump();
}

// The application of these tests: the own origin serves index.html and the unreachable page, a
// page of the own origin may call, and `handler` answers the calls.
struct TestApp {
  shell::Builder builder;
  shell::Config config;

  TestApp() {
    builder.tray([](shell::AppHandle&) { return std::shared_ptr<shell::TrayFacility>(); });
    config.info = {"Quorvane", "1.0.0", "com.quorvane.enginetest", "nsis"};
    config.scheme = "quorvane";
    shell::WindowConfig window;
    window.label = "main";
    window.title = "Engine test";
    window.url = "index.html";
    config.windows = {window};
    config.access = [](std::string_view, std::string_view label, std::string_view origin) {
      return label == "main" && origin == "quorvane://app";
    };
    config.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "/index.html" || path == "/unreachable.html")
        return shell::Asset{"<html></html>", "text/html"};
      return std::nullopt;
    };
  }

  // How run() ended: 0, or the text the application failed with.
  std::variant<int, std::string> ended;

  // Runs the application while the stand-in plays `script`; the stand-in's record.
  json run(const json& script) {
    const fs::path script_file = temp_file(L"qv-engine-page-");
    const fs::path out_file = temp_file(L"qv-engine-record-");
    std::ofstream(script_file, std::ios::binary) << script.dump();
    SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", script_file.c_str());
    SetEnvironmentVariableW(L"QV_STANDIN_OUT", out_file.c_str());
    auto app = std::move(builder).build(std::move(config));
    std::optional<shell::Result<int>> code;
    if (app) code = (*app)->run();
    SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"QV_STANDIN_OUT", nullptr);
    EXPECT_TRUE(app) << app.error();
    if (code) {
      if (*code) {
        ended = **code;
      } else {
        ended = code->error();
      }
    }
    if (app) app->reset();
    std::error_code ec;
    fs::remove(script_file, ec);
    fs::remove(out_file, ec);
    return json::parse(standin_record());
  }
};

TEST(WebView2Engine, ChannelMessagesArriveInOrderAndOnlyInTheirDocument) {
  TestApp t;
  shell::ChannelPtr kept;
  std::vector<bool> late_posts;
  t.builder.handler([&](shell::Invocation& call) {
    if (call.name() == "emit") {
      auto channel = call.channel((*call.args())["ch"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      kept = *channel;
      // Posted from another thread, as the frame pump does.
      std::thread worker([channel = *channel] {
        for (int i = 0; i < kMessages; ++i) (void)channel->post(json{{"n", i}}.dump());
      });
      worker.join();
      call.resolve(nullptr);
      return true;
    }
    if (call.name() == "emit_old") {
      late_posts.push_back(kept && kept->post(R"({"late":true})"));
      call.resolve(nullptr);
      return true;
    }
    return false;
  });

  const json channel_args = {{"ch", t.config.page_names.channel_tag + ":toka:1"}};
  json script = json::array({
      posted_call(1, "emit", "toka:1", channel_args),
      {{"do", "wait"}, {"ms", 300}},
      {{"do", "navigate"}, {"uri", std::string(kOwn) + "/index.html"}},
      posted_call(2, "emit_old", "", json::object()),
      {{"do", "wait"}, {"ms", 300}},
      {{"do", "close"}},
  });
  const json record = t.run(script);
  EXPECT_EQ(t.ended, (std::variant<int, std::string>(0))) << brief(record);
  kept.reset();

  // Every message, in order, before the page navigated; none after.
  std::vector<int> received;
  bool navigated = false;
  int after = 0;
  for (const auto& e : record) {
    if (e.contains("step") && e["step"] == 2) navigated = true;
    if (e.value("call", "") != "ExecuteScript") continue;
    auto d = delivery(e["script"]);
    if (!d) continue;
    if (navigated) {
      ++after;
      continue;
    }
    EXPECT_EQ(d->first, "toka");
    for (const auto& [channel, index, message] :
         d->second.get<std::vector<std::tuple<int, int, json>>>()) {
      EXPECT_EQ(channel, 1);
      EXPECT_EQ(index, static_cast<int>(received.size()));
      received.push_back(message["n"].get<int>());
    }
  }
  std::vector<int> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[i] = i;
  EXPECT_EQ(received, expected) << record.dump();
  EXPECT_EQ(after, 0);
  EXPECT_EQ(late_posts, std::vector<bool>{false});
  // Both calls were answered in the page, over the message road.
  for (std::size_t step : {0u, 3u}) {
    json answer;
    for (const auto& e : record)
      if (e.contains("step") && e["step"] == step && e.contains("answer")) answer = e["answer"];
    EXPECT_EQ(answer, (json{{"resolved", true}, {"value", nullptr}})) << step;
  }
}

// The host's calls of `name` made while step `from` up to (not including) step `to` played.
std::vector<json> calls_during(const json& record, int from, int to, const std::string& name) {
  std::vector<json> out;
  int step = -1;
  for (const auto& e : record) {
    if (e.contains("step") && e.contains("do")) step = e["step"].get<int>();
    if (step >= from && step < to && e.value("call", "") == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> unreachable_pages(const json& record, int from, int to) {
  std::vector<std::string> out;
  for (const auto& e : calls_during(record, from, to, "Navigate")) {
    const std::string uri = e["uri"];
    if (uri.find("/unreachable.html") != std::string::npos) out.push_back(uri);
  }
  return out;
}

json navigate(json how) {
  how["do"] = "navigate";
  return how;
}

json wait(int ms) {
  return {{"do", "wait"}, {"ms", ms}};
}

// What ends unsuccessfully without being a failure to reach the page leaves the window alone: an
// HTTP error page of the server's, a navigation replaced by a newer one, window.stop(), a link
// that turns into a download.
TEST(WebView2Engine, EndingsThatAreNoFailureShowNothingOfOurs) {
  TestApp t;
  t.config.unreachable_page = true;
  const json script = json::array({
      navigate({{"uri", "https://app.quorvane.com/"}}),
      wait(100),
      navigate({{"uri", "https://app.quorvane.com/missing"}, {"status", 404}}),
      wait(100),
      navigate({{"uri", "https://app.quorvane.com/report.pdf"}, {"download", true}}),
      wait(100),
      navigate({{"uri", "https://app.quorvane.com/slow"}, {"hold", true}}),
      navigate({{"uri", "https://app.quorvane.com/next"}}),
      wait(100),
      navigate({{"uri", "https://app.quorvane.com/stopped"}, {"hold", true}}),
      {{"do", "stop"}},
      wait(100),
      {{"do", "close"}},
  });
  const json record = t.run(script);
  EXPECT_EQ(unreachable_pages(record, 0, 100), std::vector<std::string>{}) << brief(record);
  // Every navigation ended (the stand-in completes each id once).
  int completed = 0;
  for (const auto& e : record) completed += e.value("event", "") == "navigation completed";
  EXPECT_GE(completed, 6);
}

// A failure to reach the page shows our page with the reason the Linux engine gives for the same
// fault, and the runtime's name for it in the details.
TEST(WebView2Engine, FailuresReadAsOnLinux) {
  struct Case {
    int status;
    const char* reason;
    const char* name;
  };
  const Case cases[] = {
      {13, "not-found", "HOST_NAME_NOT_RESOLVED"},
      {2, "not-private", "CERTIFICATE_EXPIRED"},
      {5, "not-private", "CERTIFICATE_IS_INVALID"},
      {12, "no-answer", "CANNOT_CONNECT"},
      {10, "no-answer", "CONNECTION_RESET"},
      {7, "no-answer", "TIMEOUT"},
      {11, "offline", "DISCONNECTED"},
  };
  TestApp t;
  t.config.unreachable_page = true;
  json script = json::array();
  for (const Case& c : cases) {
    script.push_back(navigate({{"uri", "https://app.quorvane.com/"}, {"fail", c.status}}));
    script.push_back(wait(150));
  }
  script.push_back({{"do", "close"}});
  const json record = t.run(script);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto pages =
        unreachable_pages(record, static_cast<int>(2 * i), static_cast<int>(2 * i + 2));
    ASSERT_EQ(pages.size(), 1u) << brief(record);
    EXPECT_TRUE(pages[0].starts_with(
        std::string(kOwn) +
        "/unreachable.html?url=https%3A%2F%2Fapp.quorvane.com%2F&reason=" + c.reason + "&"))
        << pages[0];
    EXPECT_NE(pages[0].find(std::string("details=") +
                            "The%20page%20could%20not%20be%20loaded%3A%20" + c.name),
              std::string::npos)
        << pages[0];
  }
}

// A sign-in redirects through other hosts: one navigation, completed once. The time-out that
// stops a navigation without an answer never stops a page that loaded.
TEST(WebView2Engine, ARedirectedNavigationIsOneAndTheTimeOutLeavesItsPage) {
  TestApp t;
  t.config.unreachable_page = true;
  t.config.navigation_timeout = std::chrono::milliseconds(300);
  const json script = json::array({
      navigate(
          {{"uri", "https://app.quorvane.com/"},
           {"redirects", {"https://login.quorvane.com/sso", "https://app.quorvane.com/home"}}}),
      wait(900),
      // Later failures are still reported: the bookkeeping is back at rest.
      navigate({{"uri", "https://app.quorvane.com/"}, {"fail", 13}}),
      wait(150),
      // A navigation without any answer is stopped by the time-out and reads as no answer.
      navigate({{"uri", "https://app.quorvane.com/slow"}, {"hold", true}}),
      wait(900),
      {{"do", "close"}},
  });
  const json record = t.run(script);
  EXPECT_TRUE(calls_during(record, 0, 2, "Stop").empty()) << brief(record);
  EXPECT_TRUE(unreachable_pages(record, 0, 2).empty()) << brief(record);
  const auto failed = unreachable_pages(record, 2, 4);
  ASSERT_EQ(failed.size(), 1u) << brief(record);
  EXPECT_NE(failed[0].find("reason=not-found"), std::string::npos) << failed[0];
  EXPECT_EQ(calls_during(record, 4, 6, "Stop").size(), 1u) << brief(record);
  const auto slow = unreachable_pages(record, 4, 6);
  ASSERT_EQ(slow.size(), 1u) << brief(record);
  EXPECT_NE(slow[0].find("reason=no-answer"), std::string::npos) << slow[0];
  EXPECT_NE(slow[0].find("details=No%20answer%20within%20300%20ms"), std::string::npos) << slow[0];
}

// The page keeps its pending calls and its channels until another document arrives: a redirect
// hop, or a link that turns into a download, leaves it in place and a running tap's frames keep
// arriving. The next document ends them.
TEST(WebView2Engine, APageKeepsItsCallsAndChannelsUntilAnotherDocumentArrives) {
  TestApp t;
  shell::ChannelPtr tap;
  shell::InvocationPtr held;
  std::vector<bool> posts;
  t.builder.handler([&](shell::Invocation& call) {
    if (call.name() == "tap") {
      auto channel = call.channel((*call.args())["ch"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      tap = *channel;
      call.resolve(nullptr);
    } else if (call.name() == "hold") {
      held = call.share();
    } else if (call.name() == "frame") {
      posts.push_back(tap && tap->post(R"({"frame":1})"));
      call.resolve(nullptr);
    } else if (call.name() == "release") {
      if (held) held->resolve("released");
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  const json tap_args = {{"ch", t.config.page_names.channel_tag + ":toka:1"}};
  json hold = posted_call(2, "hold", "", json::object());
  hold["async"] = true;
  const json script = json::array({
      posted_call(1, "tap", "toka:1", tap_args),                   // 0
      hold,                                                        // 1
      navigate({{"uri", "https://app.quorvane.com/files/latest"},  // 2
                {"redirects", {"https://cdn.quorvane.com/setup.exe"}},
                {"download", true}}),
      wait(100),                                               // 3
      posted_call(3, "frame", "", json::object()),             // 4
      posted_call(4, "release", "", json::object()),           // 5
      wait(100),                                               // 6
      navigate({{"uri", std::string(kOwn) + "/index.html"}}),  // 7
      wait(100),                                               // 8
      posted_call(5, "frame", "", json::object()),             // 9
      {{"do", "close"}},                                       // 10
  });
  const json record = t.run(script);
  tap.reset();
  held.reset();
  EXPECT_EQ(posts, (std::vector<bool>{true, false})) << brief(record);
  // The held call was answered in the page that made it, once released.
  json answer;
  for (const auto& e : calls_during(record, 5, 7, "ExecuteScript")) {
    json found = qvtest::read_answer(e["script"].get<std::string>(), "toka", 2);
    if (!found.is_null()) answer = found;
  }
  EXPECT_EQ(answer, (json{{"resolved", true}, {"value", "released"}})) << brief(record);
  // The frame posted while the download went out reached the page.
  bool delivered = false;
  for (const auto& e : calls_during(record, 4, 7, "ExecuteScript")) {
    delivered = delivered || e["script"].get<std::string>().find("frame") != std::string::npos;
  }
  EXPECT_TRUE(delivered) << brief(record);
}

// A renderer busy with a long script is reported unresponsive again and again while it lasts: not
// a crash. The window stays, the page is reloaded at most once per episode, and a renderer that
// answers again before long keeps its page.
TEST(WebView2Engine, AnUnresponsiveRendererKeepsTheWindow) {
  TestApp t;
  t.builder.handler([](shell::Invocation& call) {
    if (call.name() != "ping") return false;
    call.resolve("pong");
    return true;
  });
  const json script = json::array({
      {{"do", "hang"}, {"ms", 1000}, {"every", 50}},  // 0: a long hang: 20 reports
      posted_call(1, "ping", "", json::object()),     // 1: the page answers again
      {{"do", "hang"}, {"ms", 200}, {"every", 50}},   // 2: a short one: 4 reports
      posted_call(2, "ping", "", json::object()),     // 3
      {{"do", "close"}},
  });
  const json record = t.run(script);
  EXPECT_EQ(t.ended, (std::variant<int, std::string>(0))) << brief(record);
  EXPECT_EQ(calls_during(record, 0, 2, "Reload").size(), 1u) << brief(record);
  EXPECT_TRUE(calls_during(record, 2, 5, "Reload").empty()) << brief(record);
  for (const auto& e : record)
    EXPECT_NE(e.value("event", ""), "window made inside a runtime event") << e.dump();
}

// A browser process that ended ends the program with a text, shown in a box once the runtime's
// event is over: the runtime supports no nested message loop inside its handlers.
TEST(WebView2Engine, TheEndOfTheBrowserProcessIsToldOutsideTheRuntimesEvent) {
  TestApp t;
  const json script = json::array({
      {{"do", "crash"}, {"kind", 0}},
      wait(300),
      {{"do", "dismiss"}},
      wait(300),
      {{"do", "close"}},
  });
  const json record = t.run(script);
  const std::string text = "the web view's browser process ended unexpectedly";
  EXPECT_EQ(t.ended, (std::variant<int, std::string>(text))) << brief(record);
  for (const auto& e : record)
    EXPECT_NE(e.value("event", ""), "window made inside a runtime event") << e.dump();
  json dismissed;
  for (const auto& e : record) {
    if (e.contains("dismissed")) dismissed = e["dismissed"];
  }
  EXPECT_EQ(dismissed, json::parse(R"([{"caption":"Quorvane","text":")" + text + R"("}])"))
      << brief(record);
}

// The keyboard reaches the page, not only the window around it: after start, when the window is
// shown again ("Show Window" from the tray) and when the user comes back to it (Alt+Tab). A move
// of the window is passed on to the view.
TEST(WebView2Engine, FocusReachesThePage) {
  TestApp t;
  t.builder.handler([](shell::Invocation& call) {
    if (call.name() != "show") return false;
    shell::Window* window = call.app().window("main");
    const bool shown =
        window != nullptr && window->show() && window->unminimize() && window->set_focus();
    call.resolve(shown);
    return true;
  });
  const json script = json::array({
      wait(100),                                   // 0
      {{"do", "minimize"}},                        // 1
      posted_call(1, "show", "", json::object()),  // 2
      {{"do", "alt_tab"}},                         // 3
      {{"do", "move"}, {"x", 40}, {"y", 30}},      // 4
      {{"do", "close"}},                           // 5
  });
  const json record = t.run(script);
  auto programmatic = [&](int from, int to) {
    int n = 0;
    for (const auto& e : calls_during(record, from, to, "MoveFocus")) n += e["reason"] == 0;
    return n;
  };
  EXPECT_GE(programmatic(-1, 0), 1) << "after start: " << brief(record);
  EXPECT_GE(programmatic(2, 3), 1) << "Show Window: " << brief(record);
  EXPECT_GE(programmatic(3, 4), 1) << "Alt+Tab: " << brief(record);
  EXPECT_GE(calls_during(record, 4, 5, "NotifyParentWindowPositionChanged").size(), 1u)
      << brief(record);
  for (const auto& e : record) EXPECT_FALSE(e.value("unplanned", false)) << e.dump();
}

}  // namespace
