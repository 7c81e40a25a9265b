#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "../capture/eventually.h"
#include "audio.h"
#include "capture/frame.h"
#include "qvtest/fake_channel.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using capture::testing::eventually;
using qvtest::FakeChannel;

// The cycle of the pumps below: short, as only FirstMessageNotBeforeOneCycle is about the
// program's own period.
constexpr auto kPeriod = 10ms;

// A pump on its own thread over a fresh buffer and channel.
class PumpTest : public ::testing::Test {
 protected:
  void start(double rate, std::chrono::milliseconds period = kPeriod) {
    pump_ = std::thread(run_frame_pump, stop_, buffer_, channel_, rate, period);
  }
  void finish() {
    stop_->store(true);
    pump_.join();
  }
  void TearDown() override {
    if (pump_.joinable()) finish();
  }
  // Appends and waits until the pump has taken it.
  void feed(const std::vector<float>& samples) {
    buffer_->append_packet(samples.data(), samples.size(), 1, false);
    ASSERT_TRUE(eventually([&] { return buffer_->size() == 0; }));
  }

  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  capture::SampleBufferRef buffer_ = std::make_shared<capture::SampleBuffer>();
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  std::thread pump_;
};

TEST_F(PumpTest, EmptyCyclesPostNothing) {
  // Shorter than a gap: the capture has not been silent long enough for it to count.
  start(48000.0);
  std::this_thread::sleep_for(capture::kGapThreshold - 60ms);
  finish();
  EXPECT_EQ(channel_->attempts, 0);
}

TEST_F(PumpTest, SilenceLongerThanAGapKeepsTheTimeline) {
  // 48 kHz delivered in 10 ms packets on the wall clock, with 800 ms of nothing in between:
  // the messages still cover the whole time at 16 kHz, the gap as zeros, at the cycle's pace.
  const auto begin = std::chrono::steady_clock::now();
  start(48000.0);
  std::vector<float> packet(480, 0.5f);
  auto next = begin;
  auto feed_for = [&](std::chrono::milliseconds span) {
    const auto end = next + span;
    for (; next < end; next += 10ms) {
      std::this_thread::sleep_until(next);
      buffer_->append_packet(packet.data(), packet.size(), 1, false);
    }
  };
  feed_for(700ms);
  const std::size_t before_gap = channel_->count();
  next += 800ms;
  std::this_thread::sleep_until(next);
  const std::size_t during_gap = channel_->count() - before_gap;
  feed_for(700ms);
  std::this_thread::sleep_until(next);
  finish();
  const double seconds = std::chrono::duration<double>(next - begin).count();

  std::size_t samples = 0, zeros = 0;
  for (const auto& post : channel_->posts()) {
    const auto values = nlohmann::json::parse(post).get<std::vector<int>>();
    samples += values.size() / 2;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2)
      zeros += values[i] == 0 && values[i + 1] == 0;
  }
  EXPECT_GE(during_gap, 4u) << "frames keep coming during the gap";
  EXPECT_NEAR(double(samples), seconds * 16000.0, seconds * 16000.0 * 0.01);
  EXPECT_NEAR(double(zeros), 0.8 * 16000.0, 0.05 * 16000.0);
}

TEST_F(PumpTest, FirstMessageNotBeforeOneCycle) {
  const auto begin = std::chrono::steady_clock::now();
  std::vector<float> samples(160, 0.5f);
  buffer_->append_packet(samples.data(), samples.size(), 1, false);
  start(16000.0, capture::kFramePeriod);
  ASSERT_TRUE(eventually([&] { return channel_->count() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, capture::kFramePeriod);
  EXPECT_EQ(channel_->posts()[0], capture::encode_frame(std::vector<std::int16_t>(159, 16383)));
}

TEST_F(PumpTest, HeldSampleIsPostedLater) {
  start(16000.0);
  feed({0.5f});  // the converter holds it: no message for this cycle
  std::this_thread::sleep_for(5 * kPeriod);
  EXPECT_EQ(channel_->attempts, 0);
  feed({1.0f});
  finish();
  EXPECT_EQ(channel_->posts(), (std::vector<std::string>{"[255,63]"}));
}

TEST_F(PumpTest, ContinuousAcrossCycles) {
  // 48 kHz in uneven chunks over many cycles: the messages, joined, are exactly the stream
  // converted in one piece.
  std::vector<float> stream(48000 / 2);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    stream[i] = 0.8f * std::sin(static_cast<float>(i) * 0.01f);
  }
  start(48000.0);
  std::size_t off = 0;
  const std::size_t chunks[] = {480, 1, 2000, 7, 960, 4321};
  for (std::size_t k = 0; off < stream.size(); ++k) {
    const std::size_t n = std::min(chunks[k % 6], stream.size() - off);
    buffer_->append_packet(stream.data() + off, n, 1, false);
    off += n;
    std::this_thread::sleep_for(kPeriod);
  }
  finish();
  capture::FrameConverter whole(48000.0);
  const auto want = whole.convert(stream);
  EXPECT_GT(channel_->count(), 2u);
  EXPECT_EQ(channel_->samples(), std::vector<std::int16_t>(want.begin(), want.end()));
}

TEST_F(PumpTest, FinalCycleCarriesEverythingAppendedBeforeStop) {
  start(16000.0);
  std::vector<float> samples(1600, -0.5f);
  buffer_->append_packet(samples.data(), samples.size(), 1, false);
  finish();  // sets the flag at once: the pump must still drain once more
  EXPECT_EQ(channel_->samples(), std::vector<std::int16_t>(1599, -16383));
  EXPECT_EQ(buffer_->size(), 0u);
}

TEST_F(PumpTest, AtMostTwoMessagesAfterTheFlag) {
  // A feeder keeps appending so that every cycle has something to post.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::vector<float> packet(480, 0.25f);
    while (feeding) {
      buffer_->append_packet(packet.data(), packet.size(), 1, false);
      std::this_thread::sleep_for(kPeriod / 2);
    }
  });
  std::atomic<int> after_flag{0};
  channel_->on_post = [&] {
    if (stop_->load()) ++after_flag;
  };
  start(48000.0);
  ASSERT_TRUE(eventually([&] { return channel_->count() >= 2; }));
  finish();
  const auto posted = channel_->attempts.load();
  std::this_thread::sleep_for(10 * kPeriod);
  feeding = false;
  feeder.join();
  EXPECT_LE(after_flag, 2);
  EXPECT_GE(after_flag, 1);               // the final drain always finds the feeder's samples
  EXPECT_EQ(channel_->attempts, posted);  // nothing once the pump has ended
  EXPECT_EQ(channel_.use_count(), 1);     // and it let go of the channel
}

TEST_F(PumpTest, FailedPostsAreIgnored) {
  channel_->refuse = 1;
  start(16000.0);
  feed({0.5f, 0.5f});
  ASSERT_TRUE(eventually([&] { return channel_->attempts == 1; }));
  feed({1.0f, 1.0f});
  ASSERT_TRUE(eventually([&] { return channel_->attempts == 2; }));
  finish();
  // The refused cycle's audio is lost; the converter state carried on regardless.
  EXPECT_EQ(channel_->samples(), (std::vector<std::int16_t>{16383, 32767}));
}

TEST_F(PumpTest, FaultingChannelCountsAsFailedPost) {
  channel_->fault = true;
  start(16000.0);
  feed({0.5f, 0.5f});
  ASSERT_TRUE(eventually([&] { return channel_->attempts == 1; }));
  channel_->fault = false;
  feed({1.0f, 1.0f});
  finish();
  EXPECT_EQ(channel_->samples(), (std::vector<std::int16_t>{16383, 32767}));
}

TEST_F(PumpTest, AFaultOfAnyKindCountsAsFailedPost) {
  // Not a std::exception: the pump must still go on draining the buffer and posting.
  std::atomic<bool> throw_next{true};
  channel_->on_post = [&] {
    if (throw_next.exchange(false)) throw 42;
  };
  start(16000.0);
  feed({0.5f, 0.5f});
  ASSERT_TRUE(eventually([&] { return channel_->attempts == 0 && !throw_next; }));
  feed({1.0f, 1.0f});
  ASSERT_TRUE(eventually([&] { return channel_->count() == 1; }));
  finish();
  EXPECT_EQ(channel_->samples(), (std::vector<std::int16_t>{16383, 32767}));
}

TEST(Pump, UnusableRatePostsSamplesAtTheirOwnRate) {
  const double rates[] = {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN()};
  for (const double rate : rates) {
    SCOPED_TRACE(rate);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto buffer = std::make_shared<capture::SampleBuffer>();
    auto channel = std::make_shared<FakeChannel>();
    const float samples[] = {0.5f, -0.5f, 1.0f};
    buffer->append_packet(samples, 3, 1, false);
    std::thread pump(run_frame_pump, stop, buffer, channel, rate, kPeriod);
    stop->store(true);
    pump.join();
    EXPECT_EQ(channel->samples(), (std::vector<std::int16_t>{16383, -16383}));
  }
}

}  // namespace
}  // namespace quorvane
