#pragma once
// One running loopback capture: a thread of its own that opens an endpoint through a `Backend`
// and appends mono samples to a `SampleBuffer` until stopped.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/backend.h"
#include "capture/result.h"
#include "capture/sample_buffer.h"

namespace capture {

inline constexpr const char* kThreadExitedBeforeInit =
    "capture thread exited before reporting init";
inline constexpr const char* kFailedToSpawnThread = "failed to spawn thread";

// How often the capture thread polls an engine that it cannot wait on.
inline constexpr std::chrono::milliseconds kCapturePollPeriod{10};

class LoopbackCapture {
 public:
  // Starts the capture thread, which opens `target` (or the default endpoint) with
  // `backend.open_loopback` and reports once. Returns only after that report, with no time
  // limit: the running capture and its mix rate, or the backend's failure text unchanged
  // (the thread has then ended). A thread that ends without reporting (a fault inside it) gives
  // kThreadExitedBeforeInit. A thread that cannot be created is fatal ("failed to spawn thread").
  [[nodiscard]] static Result<LoopbackCapture> start(Backend& backend,
                                                     std::optional<std::string> target,
                                                     SampleBufferRef buffer);

  LoopbackCapture(LoopbackCapture&& other) noexcept = default;
  LoopbackCapture& operator=(LoopbackCapture&& other) noexcept;
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  // Stops and joins: a capture is never left running without an owner.
  ~LoopbackCapture();

  // Sets the stop flag and waits for the capture thread (a fault that ended it is discarded).
  // Nothing is appended to the buffer once this returns. Idempotent.
  void stop();

  // The endpoint's mix rate in Hz, fixed for the life of the capture.
  double sample_rate() const { return sample_rate_; }

  // Shared by the object and its capture thread: the stop flag, and the open stream that a stop
  // wakes from its wait.
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    CaptureStream* stream = nullptr;  // guarded by mutex; set and cleared by the capture thread

    void attach(CaptureStream* s);
    // Sets the flag, then wakes the stream: a wait that began before the flag was set ends.
    void request_stop();
  };

 private:
  LoopbackCapture(std::shared_ptr<Control> control, std::thread thread, double rate);

  std::shared_ptr<Control> control_;
  std::thread thread_;  // joinable from a successful start until stop() joins it
  double sample_rate_ = 0.0;
};

}  // namespace capture
