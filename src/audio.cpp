/*
 * Streams one loopback capture to a page: the capture fills a shared sample buffer, and a pump
 * thread drains it each period, encodes the samples and posts them on the page's channel. A tap
 * ties the stop flag, the pump thread and the capture together, and CaptureState holds at most one
 * tap. Starting and taking out a tap both go through guarded(), so its mutex serialises them.
 */
#include "audio.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/thread_name.h"
#include "capture/frame.h"

namespace quorvane {

void run_frame_pump(StopFlag stop, capture::SampleBufferRef buffer, shell::ChannelPtr channel,
                    double source_rate, std::chrono::milliseconds period) {
  capture::run_frame_cycles([&stop] { return stop->load(); }, *buffer, source_rate,
                            [&channel](std::span<const std::int16_t> pcm) {
                              try {
                                // The page may be gone; its audio is then simply lost.
                                (void)channel->post(capture::encode_frame(pcm));
                              } catch (...) {
                                // An encoding or posting fault of any kind counts as a failed
                                // post: the pump goes on draining the tap's buffer.
                              }
                            },
                            period);
}

Result<RemoteTap> RemoteTap::start(capture::Backend& backend, std::optional<std::string> target,
                                   shell::ChannelPtr channel, std::chrono::milliseconds period) {
  // Shared by the capture, which fills it, and the pump, which drains it.
  auto buffer = std::make_shared<capture::SampleBuffer>();
  auto capture = capture::LoopbackCapture::start(backend, std::move(target), buffer);
  if (!capture) return std::unexpected(std::move(capture.error()));
  // The pump holds its own reference to the flag, so the flag stays valid when the RemoteTap
  // around it is moved.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread pump;
  try {
    // The sample rate is read once here and passed by value, so the pump never touches the capture
    // object, which is moved into the RemoteTap below.
    pump = std::thread(
        [period](StopFlag stop, capture::SampleBufferRef buffer, shell::ChannelPtr channel,
                 double rate) {
          base::name_this_thread(base::kPumpThreadName);
          try {
            run_frame_pump(std::move(stop), std::move(buffer), std::move(channel), rate, period);
          } catch (...) {
            // A fault ends the pump; it is discarded when the pump is joined.
          }
        },
        stop, std::move(buffer), std::move(channel), capture->sample_rate());
  } catch (const std::system_error&) {
    // The tap cannot stream: end its capture and let the command fail; the process goes on.
    capture->stop();
    return capture::fail(capture::kFailedToSpawnThread);
  }
  return RemoteTap(std::move(stop), std::move(pump), std::move(*capture));
}

RemoteTap::RemoteTap(StopFlag stop, std::thread pump, capture::LoopbackCapture capture)
    : stop_(std::move(stop)), pump_(std::move(pump)), capture_(std::move(capture)) {}

// Stops the tap held so far first, because assigning to a std::thread that is still joinable ends
// the process.
RemoteTap& RemoteTap::operator=(RemoteTap&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    pump_ = std::move(other.pump_);
    capture_ = std::move(other.capture_);
  }
  return *this;
}

RemoteTap::~RemoteTap() {
  stop();
}

// A moved-from tap has a null flag and no joinable thread, so the first two steps skip themselves;
// the reset of capture_ keeps a second call from stopping the capture again.
void RemoteTap::stop() {
  if (stop_) stop_->store(true);
  if (pump_.joinable()) pump_.join();
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
}

CaptureState::CaptureState() : CaptureState(capture::system_backend()) {}

CaptureState::CaptureState(capture::Backend& backend, std::chrono::milliseconds frame_period)
    : backend_(&backend), frame_period_(frame_period) {}

bool CaptureState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

bool CaptureState::running() const {
  std::lock_guard lock(mutex_);
  return tap_.has_value();
}

Result<void> start_remote_tap(CaptureState& state, std::optional<std::string> target,
                              shell::ChannelPtr on_frames) {
  return state.guarded([&](capture::Backend& backend,
                           std::optional<RemoteTap>& tap) -> Result<void> {
    // Checked under the same lock that covers the emplace below, so two simultaneous starts cannot
    // both find the registry empty.
    if (tap) return capture::fail(kRemoteCaptureAlreadyRunning);
    // frame_period() takes no lock, which matters here: guarded() already holds the non-recursive
    // mutex, and calling running() or poisoned() would lock it twice.
    auto started =
        RemoteTap::start(backend, std::move(target), std::move(on_frames), state.frame_period());
    if (!started) return std::unexpected(std::move(started.error()));
    tap.emplace(std::move(*started));
    return {};
  });
}

Result<void> stop_remote_tap(CaptureState& state) {
  auto taken = state.guarded(
      [](capture::Backend&, std::optional<RemoteTap>& tap) -> Result<std::optional<RemoteTap>> {
        // The exchange empties the registry; a plain move would leave the optional engaged, so
        // running() would stay true and the next start would be refused.
        return std::exchange(tap, std::nullopt);
      });
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Stopped here, without the registry lock.
  if (*taken) (*taken)->stop();
  return {};
}

}  // namespace quorvane
