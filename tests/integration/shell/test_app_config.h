#pragma once
// What the shell's channel tests share: the configuration of an application on its own
// "testown" scheme whose main window may call every command, the bridge under names of the
// tests' own, and its data and cache under `dir`; and a handler that keeps a page's channel.
#include <filesystem>
#include <string_view>
#include <utility>

#include "shell/shell.h"

namespace qvtest {

inline shell::Config test_app_config(const std::filesystem::path& dir, shell::AssetLookup assets) {
  shell::Config config;
  config.info = {"Test", "1.2.3", "com.quorvane.test", "unknown"};
  config.windows.push_back({.label = "main", .title = "Test", .url = "index.html"});
  config.assets = std::move(assets);
  config.scheme = "testown";
  // The page sees the bridge and its channels by the names configured here.
  config.page_names = {.global = "__testBridge",
                       .alias = "testAlias",
                       .channel_tag = "__TEST_CHANNEL__",
                       .network_event = "test-network"};
  config.access = [](std::string_view, std::string_view label, std::string_view origin) {
    return label == "main" && origin == "testown://app";
  };
  config.data_dir = dir / "data";
  config.cache_dir = dir / "cache";
  return config;
}

// The handler of "test.keep": keeps the channel given as `channel` in `kept`, for the test to
// post on.
inline auto keep_channel(shell::ChannelPtr& kept) {
  return [&kept](shell::Invocation& call) {
    if (call.name() != "test.keep") return false;
    auto channel = call.channel(call.args() != nullptr && call.args()->contains("channel")
                                    ? (*call.args())["channel"]
                                    : nlohmann::json(nullptr));
    if (!channel) {
      call.reject(channel.error());
      return true;
    }
    kept = *channel;
    call.resolve(nullptr);
    return true;
  };
}

}  // namespace qvtest
