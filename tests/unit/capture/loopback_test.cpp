/*
 * Tests LoopbackCapture against a fake backend. Starting a capture opens a stream on a thread of
 * its own, which reports the sample rate or an error text and then drains the stream into a shared
 * buffer until it is stopped or destroyed. The tests follow this from outside through the
 * backend's counts of drains and live streams, and through the buffer's use count, which is back
 * at 1 once the thread has let go. What the running thread brings about is awaited with
 * eventually; what a stop must have finished is checked at once.
 */
#include "capture/loopback.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvtest/fake_backend.h"
#include "no_threads.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using qvtest::FakeBackend;

class LoopbackCaptureTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  // Captures are locals of the test bodies, so they are gone before the backend and this reference
  // are destroyed.
  SampleBufferRef buffer = std::make_shared<SampleBuffer>();
};

TEST_F(LoopbackCaptureTest, StartReportsRateAndRunsOnItsOwnThread) {
  backend.rate = 44100.0;
  auto capture = LoopbackCapture::start(backend, "sink-7", buffer);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->sample_rate(), 44100.0);
  EXPECT_EQ(backend.last_target(), std::optional<std::string>("sink-7"));
  EXPECT_NE(backend.open_thread(), std::this_thread::get_id());
  // The loop drains the stream into the buffer (stereo 0.25/0.75 -> 0.5 per frame).
  ASSERT_TRUE(eventually([&] { return buffer->size() >= 3; }));
  std::vector<float> got;
  buffer->drain_into(got);
  for (float v : got) EXPECT_EQ(v, 0.5f);
  capture->stop();
  EXPECT_EQ(backend.streams_alive, 0);
  // The stream was destroyed on the thread that opened it.
  EXPECT_EQ(backend.destroy_thread(), backend.open_thread());
}

TEST_F(LoopbackCaptureTest, TargetPassesThroughUntouched) {
  // No target and an empty one must stay distinct, and so must two ids that differ only in case.
  const std::optional<std::string> targets[] = {std::nullopt, std::string(), std::string("Sink.A"),
                                                std::string("sink.a")};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.value_or("<none>"));
    auto capture = LoopbackCapture::start(backend, target, buffer);
    ASSERT_TRUE(capture);
    EXPECT_EQ(backend.last_target(), target);
  }
}

TEST_F(LoopbackCaptureTest, FailureTextsPassUnchangedAndNothingStaysRunning) {
  // The empty text is a case of its own: start must still fail, and must not put a text of its own
  // in its place.
  const char* texts[] = {
      "CoInitializeEx failed: HRESULT(0x80010106)",
      "no matching render endpoint: Element not found. (0x80070490)",
      "IMMDevice::Activate(IAudioClient) failed: (0x00000000)",
      "GetMixFormat returned null",
      "unexpected mix format: 0 ch, 48000 Hz",
      "expected 32-bit float mix format, got 16-bit",
      "pa_context_connect failed: Connection refused",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    backend.fail_text = text;
    auto capture = LoopbackCapture::start(backend, std::nullopt, buffer);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), text);
    // The thread has ended: it gave up its reference to the buffer and appended nothing.
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(buffer->size(), 0u);
  }
  EXPECT_EQ(backend.drains, 0);
}

TEST_F(LoopbackCaptureTest, ThreadFaultBeforeReportGivesFixedText) {
  // The exception comes before the thread has reported anything, so start must notice that the
  // thread ended instead of waiting for a report.
  backend.throw_on_open = true;
  auto capture = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "capture thread exited before reporting init");
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(LoopbackCaptureTest, BackendHandingBackNoStreamGivesFixedText) {
  struct NullStreamBackend : FakeBackend {
    Result<std::unique_ptr<CaptureStream>> open_loopback(
        const std::optional<std::string>&) override {
      // This is a success that holds a null pointer. It must end like a thread that never
      // reported, not reach the drain loop.
      return std::unique_ptr<CaptureStream>();
    }
  } null_backend;
  auto capture = LoopbackCapture::start(null_backend, std::nullopt, buffer);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "capture thread exited before reporting init");
}

TEST_F(LoopbackCaptureTest, NothingAppendedAfterStop) {
  auto capture = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(capture);
  // Waits for a second drain, so that the loop is known to be going round when it is stopped.
  ASSERT_TRUE(eventually([&] { return backend.drains >= 2; }));
  capture->stop();
  const std::size_t size = buffer->size();
  const int drains = backend.drains;
  // Gives a thread that outlived the stop time to drain again, which would change the counts taken
  // above.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(buffer->size(), size);
  EXPECT_EQ(backend.drains, drains);
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(LoopbackCaptureTest, StopTwiceAndAfterStreamFault) {
  backend.throw_on_drain = true;  // the loop dies on its first drain, after the report
  auto capture = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(eventually([&] { return backend.drains >= 1; }));
  // The loop has already ended through the exception, so the first stop only has to clean up, and
  // the second must do no harm.
  capture->stop();
  capture->stop();
  EXPECT_EQ(backend.streams_alive, 0);
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(LoopbackCaptureTest, DestructionStopsAndJoins) {
  {
    auto capture = LoopbackCapture::start(backend, std::nullopt, buffer);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(eventually([&] { return backend.drains >= 1; }));
  }
  EXPECT_EQ(backend.streams_alive, 0);
  EXPECT_EQ(buffer.use_count(), 1);
  // Taken after the capture is gone, so any later rise would come from a thread that was not
  // joined.
  const int drains = backend.drains;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(backend.drains, drains);
}

TEST_F(LoopbackCaptureTest, MoveAssignmentStopsTheReplacedCapture) {
  auto first = LoopbackCapture::start(backend, "a", buffer);
  // A buffer of its own keeps the use count of `buffer` tied to the first capture alone.
  auto second_buffer = std::make_shared<SampleBuffer>();
  auto second = LoopbackCapture::start(backend, "b", second_buffer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(backend.streams_alive, 2);
  *first = std::move(*second);
  // Assigning has to stop the old capture before it takes over the other, so the stream still
  // alive is the one opened for "b".
  EXPECT_EQ(backend.streams_alive, 1);
  EXPECT_EQ(buffer.use_count(), 1);  // the first capture's thread is gone
  first->stop();
  EXPECT_EQ(backend.streams_alive, 0);
}

TEST(LoopbackCaptureDeathTest, ThreadThatCannotBeCreatedIsFatal) {
  if (!testing::kAddressSpaceLimitUsable) GTEST_SKIP() << "address-space limit under a sanitizer";
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // bare fork, which matters once earlier tests have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeBackend backend;
  // The buffer is made before the address space is capped. Exit code 3 means that the cap could
  // not be set and 4 that start returned, so neither can pass for the expected 101.
  EXPECT_EXIT(
      {
        auto buffer = std::make_shared<SampleBuffer>();
        if (!testing::leave_no_room_for_threads()) std::_Exit(3);
        (void)LoopbackCapture::start(backend, std::nullopt, buffer);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
}

}  // namespace
}  // namespace capture
