// The shell on the Windows engine, against the stand-in runtime beside this test program: an
// application built with the shell's builder runs its own message loop, while the stand-in plays
// a page from a script (QV_STANDIN_SCRIPT). Channel messages posted from a worker thread reach the
// page in order, through the main-thread hand-over, and only the document that made the channel.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

TEST(WebView2Engine, ChannelMessagesArriveInOrderAndOnlyInTheirDocument) {
  shell::ChannelPtr kept;
  std::vector<bool> late_posts;
  shell::Builder builder;
  builder.tray([](shell::AppHandle&) { return std::shared_ptr<shell::TrayFacility>(); });
  builder.handler([&](shell::Invocation& call) {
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

  shell::Config config;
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
    if (path == "/index.html") return shell::Asset{"<html></html>", "text/html"};
    return std::nullopt;
  };

  const json channel_args = {{"ch", config.page_names.channel_tag + ":toka:1"}};
  json script = json::array({
      posted_call(1, "emit", "toka:1", channel_args),
      {{"do", "wait"}, {"ms", 300}},
      {{"do", "navigate"}, {"uri", std::string(kOwn) + "/index.html"}},
      posted_call(2, "emit_old", "", json::object()),
      {{"do", "wait"}, {"ms", 300}},
      {{"do", "close"}},
  });
  const fs::path script_file = temp_file(L"qv-engine-page-");
  const fs::path out_file = temp_file(L"qv-engine-record-");
  std::ofstream(script_file, std::ios::binary) << script.dump();
  SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", script_file.c_str());
  SetEnvironmentVariableW(L"QV_STANDIN_OUT", out_file.c_str());

  auto app = std::move(builder).build(std::move(config));
  ASSERT_TRUE(app) << app.error();
  auto code = (*app)->run();
  SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", nullptr);
  SetEnvironmentVariableW(L"QV_STANDIN_OUT", nullptr);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  kept.reset();
  app->reset();

  const json record = json::parse(standin_record());
  std::error_code ec;
  fs::remove(script_file, ec);
  fs::remove(out_file, ec);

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

}  // namespace
