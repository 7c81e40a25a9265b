#pragma once
// A page channel that records what is posted on it and can refuse or fault.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/channel.h"

namespace qvtest {

class FakeChannel : public shell::Channel {
 public:
  // The first `refuse` posts fail; with `fault`, posts throw instead.
  std::atomic<int> refuse{0};
  std::atomic<bool> fault{false};
  // Called at the start of every post, on the posting thread.
  std::function<void()> on_post;

  bool post(std::string json) override {
    if (on_post) on_post();
    ++attempts;
    if (fault) throw std::runtime_error("channel fault");
    if (refuse > 0) {
      --refuse;
      return false;
    }
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(json));
    return true;
  }

  std::vector<std::string> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return posts_.size();
  }
  // Every accepted message decoded back to samples, in order.
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> out;
    for (const auto& text : posts()) {
      const auto bytes = nlohmann::json::parse(text);
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = bytes[i].get<unsigned>();
        const auto hi = bytes[i + 1].get<unsigned>();
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
      }
    }
    return out;
  }

  std::atomic<int> attempts{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> posts_;
};

}  // namespace qvtest
