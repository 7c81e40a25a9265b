#pragma once
// A scripted capture backend: records what the portable code asks of it and on which thread,
// and delivers a fixed packet on every drain.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"

namespace qvtest {

using capture::Backend;
using capture::CaptureStream;
using capture::Result;
using capture::SampleBuffer;
using capture::TapLevel;
using capture::TapTarget;

class FakeBackend : public Backend {
 public:
  // What open_loopback does: fail with `fail_text`, throw, or open a stream at `rate`.
  std::optional<std::string> fail_text;
  bool throw_on_open = false;
  // Called on the capture thread at the start of open_loopback.
  std::function<void()> on_open;
  double rate = 48000.0;
  // What each drain appends: `packet` as interleaved frames of `channels` values. The packet
  // maker, when set, is asked for a packet on each drain instead (argument: drain number).
  std::vector<float> packet{0.25f, 0.75f};
  unsigned channels = 2;
  std::function<std::vector<float>(int)> make_packet;
  bool throw_on_drain = false;

  std::vector<TapTarget> targets;
  std::vector<TapLevel> levels;
  bool throw_on_list = false;

  // Observations.
  std::atomic<int> opens{0};
  std::atomic<int> drains{0};
  std::atomic<int> streams_alive{0};
  std::atomic<int> streams_destroyed{0};
  std::optional<std::chrono::milliseconds> probed_length;
  std::atomic<int> list_calls{0};

  // Every probe length and every target opened, in order.
  std::vector<std::chrono::milliseconds> probe_lengths() {
    std::lock_guard lock(mutex_);
    return probe_lengths_;
  }
  std::vector<std::optional<std::string>> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void forget_calls() {
    std::lock_guard lock(mutex_);
    probe_lengths_.clear();
    opened_.clear();
  }

  std::optional<std::string> last_target() {
    std::lock_guard lock(mutex_);
    return last_target_;
  }
  std::thread::id open_thread() {
    std::lock_guard lock(mutex_);
    return open_thread_;
  }
  std::thread::id destroy_thread() {
    std::lock_guard lock(mutex_);
    return destroy_thread_;
  }
  std::thread::id list_thread() {
    std::lock_guard lock(mutex_);
    return list_thread_;
  }

  std::vector<TapTarget> list_endpoints() override {
    ++list_calls;
    {
      std::lock_guard lock(mutex_);
      list_thread_ = std::this_thread::get_id();
    }
    if (throw_on_list) throw std::runtime_error("catalogue fault");
    return targets;
  }

  std::vector<TapLevel> probe_levels(std::chrono::milliseconds length) override {
    {
      std::lock_guard lock(mutex_);
      list_thread_ = std::this_thread::get_id();
      probed_length = length;
      probe_lengths_.push_back(length);
    }
    if (throw_on_list) throw std::runtime_error("probe fault");
    return levels;
  }

  Result<std::unique_ptr<CaptureStream>> open_loopback(
      const std::optional<std::string>& target) override {
    {
      std::lock_guard lock(mutex_);
      last_target_ = target;
      opened_.push_back(target);
      open_thread_ = std::this_thread::get_id();
    }
    ++opens;
    if (on_open) on_open();
    if (throw_on_open) throw std::runtime_error("device fault");
    if (fail_text) return capture::fail(*fail_text);
    return std::make_unique<Stream>(*this);
  }

 private:
  class Stream : public CaptureStream {
   public:
    explicit Stream(FakeBackend& owner) : owner_(owner) { ++owner_.streams_alive; }
    ~Stream() override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.destroy_thread_ = std::this_thread::get_id();
      }
      --owner_.streams_alive;
      ++owner_.streams_destroyed;
    }
    double sample_rate() const override { return owner_.rate; }
    void drain(SampleBuffer& out) override {
      const int n = owner_.drains++;
      if (owner_.throw_on_drain) throw std::runtime_error("drain fault");
      const std::vector<float> packet = owner_.make_packet ? owner_.make_packet(n) : owner_.packet;
      out.append_packet(packet.data(), packet.size() / owner_.channels, owner_.channels, false);
    }

   private:
    FakeBackend& owner_;
  };

  std::mutex mutex_;
  std::optional<std::string> last_target_;
  std::thread::id open_thread_;
  std::thread::id destroy_thread_;
  std::thread::id list_thread_;
  std::vector<std::chrono::milliseconds> probe_lengths_;
  std::vector<std::optional<std::string>> opened_;
};

}  // namespace qvtest
