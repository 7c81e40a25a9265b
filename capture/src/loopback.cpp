#include "capture/loopback.h"

#include <future>
#include <system_error>
#include <utility>

#include "capture/fatal.h"

namespace capture {
namespace {

using Report = Result<double>;

// The capture thread. Exactly one report is sent through `report`, or none when a fault ends
// the thread first (the starter then sees the promise broken). The stream is opened, drained
// and destroyed here only.
void capture_thread(Backend& backend, std::optional<std::string> target, SampleBufferRef buffer,
                    std::shared_ptr<std::atomic<bool>> stop, std::promise<Report> report) {
  try {
    auto opened = backend.open_loopback(target);
    if (!opened) {
      report.set_value(std::unexpected(std::move(opened.error())));
      return;
    }
    std::unique_ptr<CaptureStream> stream = std::move(*opened);
    if (!stream) return;  // a backend fault: no report
    report.set_value(stream->sample_rate());
    while (!stop->load()) {
      stream->drain(*buffer);
      std::this_thread::sleep_for(kCapturePollPeriod);
    }
  } catch (...) {
    // A fault ends the thread; it is discarded when the thread is joined.
  }
}

}  // namespace

Result<LoopbackCapture> LoopbackCapture::start(Backend& backend, std::optional<std::string> target,
                                               SampleBufferRef buffer) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<Report> report;
  std::future<Report> reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread(capture_thread, std::ref(backend), std::move(target), std::move(buffer),
                         stop, std::move(report));
  } catch (const std::system_error&) {
    fatal(kFailedToSpawnThread);
  }
  Report outcome = fail(kThreadExitedBeforeInit);
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    // The thread ended without reporting.
  }
  if (!outcome) {
    thread.join();
    return std::unexpected(std::move(outcome.error()));
  }
  return LoopbackCapture(std::move(stop), std::move(thread), *outcome);
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                                 double rate)
    : stop_(std::move(stop)), thread_(std::move(thread)), sample_rate_(rate) {}

LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

LoopbackCapture::~LoopbackCapture() {
  stop();
}

void LoopbackCapture::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace capture
