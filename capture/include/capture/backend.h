#pragma once
// The seam between the portable capture code and one platform's sound system.
// Each platform provides `system_backend()` in its own source file (chosen by CMake);
// tests hand a fake `Backend` to the portable code instead.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/result.h"
#include "capture/sample_buffer.h"
#include "capture/types.h"

namespace capture {

// An open loopback stream, created, used and destroyed on the capture thread only.
// Destroying it stops the engine stream and releases every platform object (and, on Windows,
// the thread's COM apartment).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The endpoint mix rate in Hz, > 0.
  virtual double sample_rate() const = 0;
  // Appends everything the engine has delivered since the last call, packet by packet, to `out`.
  // Returns without waiting for more; failures end the drain silently (the loop polls again).
  virtual void drain(SampleBuffer& out) = 0;
  // Blocks until the engine may have more to drain, `wake()` was called, or `timeout` passed,
  // whichever comes first. A stream that cannot wait for its engine polls: it sleeps one poll
  // period (at most `timeout`).
  virtual void wait(std::chrono::milliseconds timeout);
  // Makes the current or the next `wait()` return at once. The only member that may be called
  // from another thread (the one that stops the capture).
  virtual void wake() {}
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Active render endpoints in the system's order; never fails (failures shorten the list).
  // Runs on a worker thread of its own.
  virtual std::vector<TapTarget> list_endpoints() = 0;
  // Peak readings over `length` (already clamped), one sweep every 50 ms. Worker thread.
  virtual std::vector<TapLevel> probe_levels(std::chrono::milliseconds length) = 0;
  // On the capture thread: opens `target` (or the default endpoint when absent or unknown) for
  // loopback, or returns the exact failure text.
  virtual Result<std::unique_ptr<CaptureStream>> open_loopback(
      const std::optional<std::string>& target) = 0;
  // Why this build or machine cannot reach a sound system at all, or nothing when it can.
  // Lets tools tell "no backend" apart from "no endpoints".
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// The platform's real backend (PulseAudio on Linux, WASAPI on Windows).
Backend& system_backend();

}  // namespace capture
