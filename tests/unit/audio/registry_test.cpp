#include <gtest/gtest.h>
#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../capture/eventually.h"
#include "../capture/no_threads.h"
#include "audio.h"
#include "base/thread_name.h"
#include "capture/resample.h"
#include "qvtest/fake_backend.h"
#include "qvtest/fake_channel.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using capture::testing::eventually;
using qvtest::FakeBackend;
using qvtest::FakeChannel;

constexpr auto kPeriod = 10ms;  // the pump's cycle: no case here is about its timing

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    // 16 kHz mono so that samples pass through unchanged; each stream counts up from its own
    // start value, one 160-sample packet per drain.
    backend.rate = 16000.0;
    backend.channels = 1;
    backend.make_packet = [this](int) {
      std::vector<float> packet(160);
      for (float& v : packet) v = stream_start + 1e-4f * static_cast<float>(produced++);
      return packet;
    };
  }

  FakeBackend backend;
  std::atomic<float> stream_start{0.0f};
  std::atomic<int> produced{0};  // samples of the current stream so far
  CaptureState state{backend, kPeriod};
};

TEST_F(RegistryTest, StopWithNoTapSucceeds) {
  EXPECT_TRUE(stop_remote_tap(state));
  EXPECT_FALSE(state.running());
  EXPECT_EQ(backend.opens, 0);
}

TEST_F(RegistryTest, StartStreamsUntilStop) {
  auto channel = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start_remote_tap(state, "sink-1", channel));
  EXPECT_TRUE(state.running());
  EXPECT_EQ(backend.last_target(), std::optional<std::string>("sink-1"));
  ASSERT_TRUE(eventually([&] { return channel->count() >= 2; }));
  ASSERT_TRUE(stop_remote_tap(state));
  EXPECT_FALSE(state.running());
  // Both threads are gone: the pump released the channel and the stream was closed.
  EXPECT_EQ(channel.use_count(), 1);
  EXPECT_EQ(backend.streams_alive, 0);
  const auto posted = channel->attempts.load();
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(channel->attempts, posted);
  // What arrived is the stream itself, in order, without gaps.
  const auto samples = channel->samples();
  ASSERT_FALSE(samples.empty());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], capture::pcm16_sample(1e-4f * static_cast<float>(i))) << i;
  }
}

#ifdef __linux__
// Profilers and the cost benchmark tell the tap's threads from the web engine's by these names.
TEST_F(RegistryTest, TheTapsThreadsCarryTheirNames) {
  const auto this_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::string capture_name;
  std::string pump_name;
  std::mutex mutex;
  backend.on_open = [&] {
    std::lock_guard lock(mutex);
    capture_name = this_name();
  };
  auto channel = std::make_shared<FakeChannel>();
  channel->on_post = [&] {
    std::lock_guard lock(mutex);
    pump_name = this_name();
  };
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, channel));
  ASSERT_TRUE(eventually([&] { return channel->count() >= 1; }));
  ASSERT_TRUE(stop_remote_tap(state));
  std::lock_guard lock(mutex);
  EXPECT_EQ(capture_name, base::kCaptureThreadName);
  EXPECT_EQ(pump_name, base::kPumpThreadName);
}
#endif

TEST_F(RegistryTest, SecondStartIsRefusedAndItsChannelGetsNothing) {
  auto first = std::make_shared<FakeChannel>();
  auto second = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, first));
  const auto refused = start_remote_tap(state, std::nullopt, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote capture already running");
  EXPECT_EQ(second.use_count(), 1);  // released at once
  EXPECT_EQ(backend.opens, 1);       // no second capture was tried
  const auto before = first->count();
  ASSERT_TRUE(eventually([&] { return first->count() > before; }));  // the first goes on
  ASSERT_TRUE(stop_remote_tap(state));
  EXPECT_EQ(second->attempts, 0);
}

TEST_F(RegistryTest, StartStopStartIsIndependent) {
  auto first = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, first));
  ASSERT_TRUE(eventually([&] { return first->count() >= 1; }));
  ASSERT_TRUE(stop_remote_tap(state));
  const auto first_count = first->count();

  stream_start = 0.5f;
  produced = 0;
  auto second = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, second));
  ASSERT_TRUE(eventually([&] { return second->count() >= 1; }));
  ASSERT_TRUE(stop_remote_tap(state));
  EXPECT_EQ(first->count(), first_count);
  // A fresh converter: the second tap starts on its own first sample, not on a sample held
  // from the first tap's stream.
  const auto samples = second->samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front(), capture::pcm16_sample(0.5f));
  EXPECT_EQ(backend.opens, 2);
  EXPECT_EQ(backend.streams_alive, 0);
}

TEST_F(RegistryTest, CaptureFailureLeavesRegistryEmpty) {
  const char* texts[] = {"expected 32-bit float mix format, got 16-bit",
                         "no matching render endpoint: No such entity"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    backend.fail_text = text;
    auto channel = std::make_shared<FakeChannel>();
    const auto started = start_remote_tap(state, std::nullopt, channel);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), text);
    EXPECT_FALSE(state.running());
    EXPECT_EQ(channel.use_count(), 1);
  }
  backend.fail_text.reset();
  backend.throw_on_open = true;
  auto channel = std::make_shared<FakeChannel>();
  const auto faulted = start_remote_tap(state, std::nullopt, channel);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "capture thread exited before reporting init");
  EXPECT_FALSE(state.running());

  backend.throw_on_open = false;
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, channel));
  EXPECT_TRUE(state.running());
  ASSERT_TRUE(stop_remote_tap(state));
}

TEST_F(RegistryTest, PoisonedRegistryRefusesEverything) {
  auto channel = std::make_shared<FakeChannel>();
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, channel));
  // A fault while the lock is held poisons the registry for good.
  const auto faulted =
      state.guarded([](capture::Backend&, std::optional<RemoteTap>&) -> Result<void> {
        throw std::runtime_error("fault under the lock");
      });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "capture state poisoned");
  EXPECT_TRUE(state.poisoned());

  auto other = std::make_shared<FakeChannel>();
  for (int i = 0; i < 2; ++i) {
    const auto started = start_remote_tap(state, std::nullopt, other);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "capture state poisoned");
    const auto stopped = stop_remote_tap(state);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "capture state poisoned");
  }
  EXPECT_EQ(other.use_count(), 1);
  // The registered tap keeps running, out of reach.
  const auto before = channel->count();
  ASSERT_TRUE(eventually([&] { return channel->count() > before; }));
  EXPECT_EQ(backend.opens, 1);
}

TEST_F(RegistryTest, DestroyingTheStateStopsTheTap) {
  auto channel = std::make_shared<FakeChannel>();
  {
    CaptureState scoped(backend, kPeriod);
    ASSERT_TRUE(start_remote_tap(scoped, std::nullopt, channel));
    ASSERT_TRUE(eventually([&] { return backend.drains >= 1; }));
  }
  EXPECT_EQ(backend.streams_alive, 0);
  EXPECT_EQ(channel.use_count(), 1);
}

TEST_F(RegistryTest, StopWaitsForTheLastMessage) {
  // Every post is slow; stop must still return only after the pump's final post.
  auto channel = std::make_shared<FakeChannel>();
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  channel->on_post = [&] {
    std::this_thread::sleep_for(30ms);
    if (stopped) ++late;
  };
  ASSERT_TRUE(start_remote_tap(state, std::nullopt, channel));
  ASSERT_TRUE(eventually([&] { return channel->count() >= 1; }));
  ASSERT_TRUE(stop_remote_tap(state));
  stopped = true;
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(late, 0);
}

TEST(RegistryDeathTest, PumpThreadThatCannotBeCreatedStopsTheCapture) {
  if (!capture::testing::kAddressSpaceLimitUsable) GTEST_SKIP() << "no address-space limit here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeBackend backend;
        CaptureState state(backend);
        // The capture thread exists by now; the pump thread will find no room.
        std::atomic<bool> limited{false};
        backend.on_open = [&] { limited = capture::testing::leave_no_room_for_threads(); };
        auto channel = std::make_shared<FakeChannel>();
        const auto started = start_remote_tap(state, std::nullopt, channel);
        const bool ok = limited && !started && started.error() == "failed to spawn thread" &&
                        !state.running() && !state.poisoned() && backend.streams_alive == 0 &&
                        channel.use_count() == 1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane
