#pragma once
// The remote tap: the one running loopback capture whose sound is streamed to a page, the
// registry that holds it, and the frame pump that feeds the page's channel.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "capture/backend.h"
#include "capture/frame.h"
#include "capture/loopback.h"
#include "capture/result.h"
#include "capture/sample_buffer.h"
#include "shell/channel.h"

namespace quorvane {

using capture::Result;

inline constexpr const char* kCaptureStatePoisoned = "capture state poisoned";
inline constexpr const char* kRemoteCaptureAlreadyRunning = "remote capture already running";

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The pump thread's body: every `period` (100 ms in the program) takes the whole buffer,
// converts it to 16 kHz 16-bit mono and posts it on `channel` as one frame message. A failed post
// loses that cycle's audio and nothing else. Returns after the cycle in which it saw `stop` set, so
// a stop gets one last drain (and one last message if that drain yields samples).
void run_frame_pump(StopFlag stop, capture::SampleBufferRef buffer, shell::ChannelPtr channel,
                    double source_rate, std::chrono::milliseconds period = capture::kFramePeriod);

// One running tap: its capture thread and its pump thread. Destroying it stops it.
class RemoteTap {
 public:
  // Starts the capture (waiting for its initialisation report) and then the pump. On failure
  // nothing is left running: the capture's text unchanged, or kFailedToSpawnThread when the pump
  // thread cannot be created (the capture is stopped first).
  [[nodiscard]] static Result<RemoteTap> start(
      capture::Backend& backend, std::optional<std::string> target, shell::ChannelPtr channel,
      std::chrono::milliseconds period = capture::kFramePeriod);

  RemoteTap(RemoteTap&&) noexcept = default;
  RemoteTap& operator=(RemoteTap&& other) noexcept;
  RemoteTap(const RemoteTap&) = delete;
  RemoteTap& operator=(const RemoteTap&) = delete;
  ~RemoteTap();

  // Sets the stop flag, waits for the pump (which posts its last message), then stops the
  // capture. The pump ends first so the last message carries everything captured up to its
  // final drain. Idempotent.
  void stop();

 private:
  RemoteTap(StopFlag stop, std::thread pump, capture::LoopbackCapture capture);

  StopFlag stop_;
  std::thread pump_;                                 // joinable until stop() joins it
  std::optional<capture::LoopbackCapture> capture_;  // taken out by stop()
};

// The registry of the one tap that may run. Registered empty with the shell as managed state.
class CaptureState {
 public:
  CaptureState();  // captures through the system backend
  // `frame_period`: the pump's cycle of every tap started here.
  explicit CaptureState(capture::Backend& backend,
                        std::chrono::milliseconds frame_period = capture::kFramePeriod);
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  // Runs `f(backend, tap)` under the registry lock and returns its result. A poisoned registry
  // refuses with kCaptureStatePoisoned without calling `f`. An exception leaving `f` marks the
  // registry poisoned for good (a tap registered then can no longer be reached) and the call
  // fails with kCaptureStatePoisoned. `f` must return a Result.
  template <class F>
  auto guarded(F&& f) -> std::invoke_result_t<F&, capture::Backend&, std::optional<RemoteTap>&> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return capture::fail(kCaptureStatePoisoned);
    try {
      return f(*backend_, tap_);
    } catch (...) {
      poisoned_ = true;
      return capture::fail(kCaptureStatePoisoned);
    }
  }

  bool poisoned() const;
  bool running() const;
  std::chrono::milliseconds frame_period() const { return frame_period_; }

 private:
  capture::Backend* backend_;
  std::chrono::milliseconds frame_period_;
  mutable std::mutex mutex_;
  std::optional<RemoteTap> tap_;  // guarded by mutex_
  bool poisoned_ = false;         // guarded by mutex_; never cleared
};

// Body of `start_remote_tap`: fails with kCaptureStatePoisoned, kRemoteCaptureAlreadyRunning
// (the running tap untouched, nothing posted on `on_frames`), or the capture's error unchanged.
[[nodiscard]] Result<void> start_remote_tap(CaptureState& state, std::optional<std::string> target,
                                            shell::ChannelPtr on_frames);

// Body of `stop_remote_tap`: takes the tap out under the lock, then stops it without the lock.
// Succeeds when no tap runs; fails only with kCaptureStatePoisoned.
[[nodiscard]] Result<void> stop_remote_tap(CaptureState& state);

}  // namespace quorvane
