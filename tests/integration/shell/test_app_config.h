#pragma once
// The configuration the shell's channel tests share: an application on its own "testown" scheme
// whose main window may call every command, the bridge under names of the tests' own, and its
// data and cache under `dir`.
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

}  // namespace qvtest
