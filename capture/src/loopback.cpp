#include "capture/loopback.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "base/thread_name.h"
#include "capture/fatal.h"

namespace capture {
namespace {

using Report = Result<double>;

// How long one wait of the capture loop may last when nothing happens; a stream that waits on
// its engine is woken by data or by stop long before.
constexpr std::chrono::milliseconds kWaitBound{1000};

// The capture thread. Exactly one report is sent through `report`, or none when a fault ends
// the thread first (the starter then sees the promise broken). The stream is opened, drained
// and destroyed here only.
void capture_thread(Backend& backend, std::optional<std::string> target, SampleBufferRef buffer,
                    std::shared_ptr<LoopbackCapture::Control> control,
                    std::promise<Report> report) {
  base::name_this_thread(base::kCaptureThreadName);
  std::unique_ptr<CaptureStream> stream;
  try {
    auto opened = backend.open_loopback(target);
    if (!opened) {
      report.set_value(std::unexpected(std::move(opened.error())));
      return;
    }
    stream = std::move(*opened);
    if (!stream) return;  // a backend fault: no report
    control->attach(stream.get());
    report.set_value(stream->sample_rate());
    while (!control->stop.load()) {
      stream->drain(*buffer);
      // Checked again so that a stop that came during the drain is not slept through.
      if (control->stop.load()) break;
      stream->wait(kWaitBound);
    }
  } catch (...) {
    // A fault ends the thread; it is discarded when the thread is joined.
  }
  // Destroyed here, on the thread that opened it, and never while stop() is waking it.
  control->attach(nullptr);
  stream.reset();
}

}  // namespace

void CaptureStream::wait(std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(std::min(timeout, kCapturePollPeriod));
}

void LoopbackCapture::Control::attach(CaptureStream* s) {
  std::lock_guard lock(mutex);
  stream = s;
}

void LoopbackCapture::Control::request_stop() {
  stop.store(true);
  std::lock_guard lock(mutex);
  if (stream != nullptr) stream->wake();
}

Result<LoopbackCapture> LoopbackCapture::start(Backend& backend, std::optional<std::string> target,
                                               SampleBufferRef buffer) {
  auto control = std::make_shared<Control>();
  std::promise<Report> report;
  std::future<Report> reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread(capture_thread, std::ref(backend), std::move(target), std::move(buffer),
                         control, std::move(report));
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
  return LoopbackCapture(std::move(control), std::move(thread), *outcome);
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<Control> control, std::thread thread, double rate)
    : control_(std::move(control)), thread_(std::move(thread)), sample_rate_(rate) {}

LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

LoopbackCapture::~LoopbackCapture() {
  stop();
}

void LoopbackCapture::stop() {
  if (control_) control_->request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace capture
