// A product page in the program's real window drives a remote tap on the real sound server:
// it lists and probes the sinks, starts a tap with a Channel, receives frame messages, stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "pulse_fixture.h"
#include "pulse_loopback.h"

namespace {

using namespace std::chrono_literals;
using qvtest::AppDriver;
using qvtest::Outcome;
using qvtest::Player;

const std::string kHost = std::string("meet.") + QV_APP_BASE;
constexpr double kMinus6dB = 0.50118723;

// What the page keeps of each frame message: the message and the page's clock on arrival.
constexpr const char* kPage = R"(<!doctype html><title>meeting</title><script>
  window.frames_ = [];
  window.times_ = [];
  window.openChannel = () => new window.__QUORVANE__.Channel((m) => {
    window.frames_.push(m);
    window.times_.push(performance.now());
  });
</script>)";

// The 16-bit samples of frame messages (arrays of little-endian bytes), as floats.
std::vector<float> decode(const nlohmann::json& frames) {
  std::vector<float> samples;
  for (const auto& frame : frames) {
    for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
      const int lo = frame[i].get<int>(), hi = frame[i + 1].get<int>();
      samples.push_back(float(static_cast<std::int16_t>(lo | (hi << 8))) / 32767.0f);
    }
  }
  return samples;
}

// An idle null sink starts rendering for a new recorder only after its long previous block:
// start both sinks flowing before the page looks at them.
void await_flow(const std::string& sink) {
  capture::pulse::PulseBackend backend;
  auto stream = backend.open_loopback(sink);
  ASSERT_TRUE(stream) << stream.error();
  capture::SampleBuffer buffer;
  ASSERT_TRUE(qvtest::wait_for_flow(**stream, buffer)) << sink;
}

class TapApp : public testing::Test {
 protected:
  void SetUp() override { start_app(); }
  void start_app() {
    auto server = qvtest::WebServer::start({QV_APP_BASE});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->put("https://" + kHost + "/", kPage);
    quorvane::RunOptions options;
    options.data_dir = data_.path() / "data";
    options.cache_dir = data_.path() / "cache";
    options.proxy_url = server_->proxy_url();
    options.trusted_certificates = server_->trust({kHost});
    options.without_tray = true;
    auto driver = AppDriver::product(std::move(options));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_loaded());
    ASSERT_TRUE(driver_->load("https://" + kHost + "/"));
  }
  void TearDown() override {
    if (driver_) driver_->eval("return await window.__QUORVANE__.invoke('stop_remote_tap');");
  }

  Outcome invoke(const std::string& call, std::chrono::milliseconds timeout = 10s) {
    return driver_->eval("return await window.__QUORVANE__.invoke(" + call + ");", timeout);
  }
  std::size_t frames_seen() {
    const auto o = driver_->eval("return window.frames_.length;");
    return o.resolved() ? o.value.get<std::size_t>() : 0;
  }

  // The frames after the first `from` carry nothing but silence, about one per 100 ms cycle
  // over the last second.
  void expect_silent_frames_since(std::size_t from, const char* what) {
    auto later = driver_->eval("return window.frames_.slice(" + std::to_string(from) + ");", 30s);
    ASSERT_TRUE(later.resolved()) << later.error;
    EXPECT_GE(later.value.size(), 7u) << what;
    const auto pcm = decode(later.value);
    EXPECT_GE(pcm.size(), 14000u) << what;
    EXPECT_EQ(qvtest::peak_of(pcm), 0.0f) << what;
  }

  qvtest::TempDir data_;
  std::unique_ptr<qvtest::WebServer> server_;
  std::unique_ptr<AppDriver> driver_;
};

TEST_F(TapApp, ListsAndProbesTheSinks) {
  // The tone plays at the sink's own rate: a sound server that resamples it rings past its
  // peak wherever the player falls behind on a busy machine.
  Player tone("qv_speakers", 48000, qvtest::sine(440.0, kMinus6dB, 48000));
  Player quiet("qv_headset", 44100, qvtest::silence());
  ASSERT_TRUE(tone.ok() && quiet.ok());
  await_flow("qv_speakers");
  await_flow("qv_headset");

  // The page sees the keys in their order; what comes back here is sorted by key.
  auto list = driver_->eval(
      "const r = await window.__QUORVANE__.invoke('list_tap_targets');"
      "return {r, keys: r.map((t) => Object.keys(t).join())};");
  ASSERT_TRUE(list.resolved()) << list;
  EXPECT_EQ(list.value["r"],
            nlohmann::json::parse(R"([{"id":"qv_speakers","name":"Speakers","is_default":true},)"
                                  R"({"id":"qv_headset","name":"Headset","is_default":false}])"));
  EXPECT_EQ(list.value["keys"],
            nlohmann::json::parse(R"(["id,name,is_default","id,name,is_default"])"));

  auto probe = invoke("'probe_tap_levels', {durMs: 300}");
  ASSERT_TRUE(probe.resolved()) << probe;
  ASSERT_EQ(probe.value.size(), 2u) << probe.value.dump();
  EXPECT_EQ(probe.value[0]["id"], "qv_speakers");
  EXPECT_NEAR(probe.value[0]["peak"].get<double>(), kMinus6dB, 0.01);
  EXPECT_EQ(probe.value[1]["id"], "qv_headset");
  EXPECT_EQ(probe.value[1]["peak"].get<double>(), 0.0);
}

TEST_F(TapApp, StreamsTheChosenSinkAsFramesUntilStopped) {
  // The tone plays in the headset only, which is not the default sink.
  qvtest::HeadsetTone playing(kMinus6dB);
  ASSERT_TRUE(playing.ok());
  await_flow("qv_headset");

  auto start = invoke("'start_remote_tap', {targetId: 'qv_headset', onFrames: openChannel()}");
  ASSERT_TRUE(start.resolved()) << start;
  EXPECT_TRUE(start.value.is_null());
  qvtest::pump_for(3000ms);

  auto again = invoke("'start_remote_tap', {onFrames: openChannel()}");
  ASSERT_TRUE(again.rejected()) << again;
  EXPECT_EQ(again.value, "remote capture already running");

  auto stop = invoke("'stop_remote_tap'");
  ASSERT_TRUE(stop.resolved()) << stop;
  qvtest::pump_for(300ms);  // the pump's last frame is on its way to the page
  const std::size_t at_stop = frames_seen();
  qvtest::pump_for(700ms);
  EXPECT_EQ(frames_seen(), at_stop) << "frames after the tap was stopped";

  auto got = driver_->eval("return {frames: window.frames_, times: window.times_};", 30s);
  ASSERT_TRUE(got.resolved()) << got.error;
  const auto& frames = got.value["frames"];
  const auto times = got.value["times"].get<std::vector<double>>();
  ASSERT_GE(frames.size(), 20u);
  ASSERT_EQ(times.size(), frames.size());

  // About one message every 100 ms.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 100.0, 25.0);

  // 16,000 samples per second of the page's clock, measured after the first 5 frames.
  std::size_t samples = 0;
  for (std::size_t i = 6; i < frames.size(); ++i) samples += frames[i].size() / 2;
  const double seconds = (times.back() - times[5]) / 1000.0;
  EXPECT_NEAR(samples / seconds, 16000.0, 16000.0 * 0.05);

  const auto pcm = decode(frames);
  ASSERT_GT(pcm.size(), 16000u);
  const auto tone_read = qvtest::read_tone({pcm.end() - 16000, pcm.end()}, 16000.0);
  EXPECT_NEAR(tone_read.hz, 1000.0, 3.0);
  EXPECT_NEAR(tone_read.amplitude, kMinus6dB, 0.02);
}

TEST_F(TapApp, WithoutATargetTheDefaultSinkIsTapped) {
  qvtest::HeadsetTone playing(kMinus6dB);
  ASSERT_TRUE(playing.ok());
  await_flow("qv_speakers");
  auto start = invoke("'start_remote_tap', {targetId: null, onFrames: openChannel()}");
  ASSERT_TRUE(start.resolved()) << start;
  qvtest::pump_for(1000ms);
  ASSERT_TRUE(invoke("'stop_remote_tap'").resolved());
  qvtest::pump_for(300ms);
  auto got = driver_->eval("return window.frames_;", 30s);
  ASSERT_TRUE(got.resolved()) << got.error;
  const auto pcm = decode(got.value);
  EXPECT_GT(pcm.size(), 8000u);
  EXPECT_EQ(qvtest::peak_of(pcm), 0.0f);
}

TEST_F(TapApp, ASinkRemovedDuringATapLeavesItRunningAndStoppable) {
  qvtest::NullSink sink("qv_unplugged", "device.description=Unplugged", "s16le", 48000, 2);
  ASSERT_TRUE(sink.loaded());
  auto player = std::make_unique<Player>(sink.name(), 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(player->ok());
  await_flow(sink.name());
  auto start = invoke("'start_remote_tap', {targetId: 'qv_unplugged', onFrames: openChannel()}");
  ASSERT_TRUE(start.resolved()) << start;
  ASSERT_TRUE(qvtest::pump_until([&] { return frames_seen() > 3; }, 5s));

  player.reset();
  sink.unload();
  qvtest::pump_for(500ms);
  const std::size_t after_removal = frames_seen();
  qvtest::pump_for(1000ms);
  // The tap keeps the page's timeline: silence, still at the frame cycle's pace.
  expect_silent_frames_since(after_removal, "a removed sink");

  auto refused = invoke("'start_remote_tap', {onFrames: openChannel()}");
  EXPECT_TRUE(refused.rejected()) << "the tap keeps running: " << refused;
  ASSERT_TRUE(invoke("'stop_remote_tap'").resolved());
  auto fresh = invoke("'start_remote_tap', {onFrames: openChannel()}");
  EXPECT_TRUE(fresh.resolved()) << fresh;
  ASSERT_TRUE(invoke("'stop_remote_tap'").resolved());
}

// The program on a sound server of the test's own, which the test stops.
class TapAppPrivateServer : public TapApp {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.ready());
    env_ = std::make_unique<qvtest::ScopedEnv>("PULSE_SERVER", sound_.server());
    start_app();
  }
  void TearDown() override {
    TapApp::TearDown();
    driver_.reset();
    env_.reset();
  }
  qvtest::PrivateServer sound_;
  std::unique_ptr<qvtest::ScopedEnv> env_;
};

TEST_F(TapAppPrivateServer, ServerStoppedDuringATapThenAbsentAtStart) {
  auto start = invoke("'start_remote_tap', {onFrames: openChannel()}");
  ASSERT_TRUE(start.resolved()) << start;
  ASSERT_TRUE(qvtest::pump_until([&] { return frames_seen() > 3; }, 6s));

  sound_.kill();
  qvtest::pump_for(500ms);
  const std::size_t after_kill = frames_seen();
  qvtest::pump_for(1000ms);
  expect_silent_frames_since(after_kill, "a server that is gone");
  ASSERT_TRUE(invoke("'stop_remote_tap'").resolved());

  // No server: the start fails with the connection's text and registers nothing, so the next
  // start fails the same way rather than as "already running".
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = invoke("'start_remote_tap', {onFrames: openChannel()}");
    ASSERT_TRUE(failed.rejected()) << failed;
    EXPECT_EQ(failed.value, "pa_context_connect failed: Connection refused");
  }
  auto list = invoke("'list_tap_targets'");
  ASSERT_TRUE(list.resolved()) << list;
  EXPECT_EQ(list.value, nlohmann::json::array());
}

}  // namespace
