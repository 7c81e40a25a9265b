// A capture that keeps up with a real desk, against the real sound server of scripts/test-env
// (PulseAudio, or PipeWire's PulseAudio server): the default output switched mid-tap, a chosen
// sink removed and added again, the server killed and started again, and the tap's timeline
// through all of it. The frames are what the page would receive: the capture, then the frame
// cycle at 16 kHz.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "capture/frame.h"
#include "capture/loopback.h"
#include "pulse_fixture.h"
#include "pulse_loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using capture::SampleBuffer;
using qvtest::NullSink;
using qvtest::Player;

constexpr double kRate = 16000.0;

// A tap as the page sees it: a capture of `target` and the frame cycle, collecting the 16 kHz
// samples and the time each frame came.
class Tap {
 public:
  explicit Tap(std::optional<std::string> target) {
    capture_.emplace(capture::LoopbackCapture::start(backend_, std::move(target), buffer_));
    // The tap's time begins where the page's does: when the start has answered.
    begin_ = Clock::now();
    if (!*capture_) return;
    const double rate = (*capture_)->sample_rate();
    cycles_ = std::thread([this, rate] {
      capture::run_frame_cycles([this] { return stop_.load(); }, *buffer_, rate,
                                [this](std::span<const std::int16_t> pcm) {
                                  std::lock_guard lock(mutex_);
                                  for (auto v : pcm) samples_.push_back(v / 32767.0f);
                                  arrivals_.push_back(Clock::now());
                                  counts_.push_back(samples_.size());
                                });
    });
  }
  ~Tap() { stop(); }

  const std::string& error() const { return (*capture_).error(); }
  bool ok() const { return capture_ && capture_->has_value(); }
  // Seconds since the tap started.
  double now() const { return std::chrono::duration<double>(Clock::now() - begin_).count(); }

  // Stops as stop_remote_tap does: the frame cycle's last drain, then the capture. Returns the
  // tap's length in seconds (up to its last frame: the last drain comes up to a cycle after the
  // stop and carries the audio until then) and how long the stop took.
  std::pair<double, Clock::duration> stop() {
    if (!cycles_.joinable()) return {length_, {}};
    const auto asked = Clock::now();
    stop_.store(true);
    cycles_.join();
    if (ok()) (*capture_)->stop();
    const auto took = Clock::now() - asked;
    std::lock_guard lock(mutex_);
    length_ = std::chrono::duration<double>((arrivals_.empty() ? asked : arrivals_.back()) - begin_)
                  .count();
    return {length_, took};
  }

  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The samples between two points of the tap's timeline (seconds).
  std::vector<float> between(double from, double to) {
    const auto all = samples();
    const auto a = std::min(all.size(), static_cast<std::size_t>(from * kRate));
    const auto b = std::min(all.size(), static_cast<std::size_t>(to * kRate));
    return {all.begin() + a, all.begin() + std::max(a, b)};
  }
  // The least lag of the frames that arrived between two points of the timeline: how far the
  // samples trail the wall clock, without the part of a record fragment the server still holds
  // when a frame is taken (up to a whole fragment, which varies from frame to frame).
  double least_lag(double from, double to) {
    std::lock_guard lock(mutex_);
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
      const double at = std::chrono::duration<double>(arrivals_[i] - begin_).count();
      if (at >= from && at <= to) least = std::min(least, at * kRate - double(counts_[i]));
    }
    return least;
  }
  // The longest time between two frames (and from the start to the first).
  Clock::duration longest_pause() {
    std::lock_guard lock(mutex_);
    Clock::duration most{};
    auto last = begin_;
    for (auto t : arrivals_) {
      most = std::max(most, t - last);
      last = t;
    }
    return most;
  }

 private:
  capture::pulse::PulseBackend backend_;
  capture::SampleBufferRef buffer_ = std::make_shared<SampleBuffer>();
  Clock::time_point begin_;
  std::optional<capture::Result<capture::LoopbackCapture>> capture_;
  std::atomic<bool> stop_{false};
  std::thread cycles_;
  std::mutex mutex_;
  std::vector<float> samples_;               // guarded by mutex_
  std::vector<Clock::time_point> arrivals_;  // guarded by mutex_
  std::vector<std::size_t> counts_;          // guarded by mutex_: samples_.size() at each
  double length_ = 0.0;
};

// Puts the server's default back to qv_speakers whatever a test did.
struct RestoreDefault {
  ~RestoreDefault() { qvtest::run("pactl set-default-sink qv_speakers"); }
};

// The PID of the process serving the PulseAudio socket, from the socket's peer credentials.
pid_t sound_server_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || std::string_view(server).substr(0, 5) != "unix:") return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server + 5);
  ucred cred{};
  socklen_t len = sizeof cred;
  pid_t pid = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  close(fd);
  return pid;
}

// Under ThreadSanitizer the capture thread and the test's players run several times slower: the
// server drops what they cannot take or give in time, which bends the measured pitch, and the
// pauses between frames stretch. These runs watch the threads through device loss and
// reconnection; they check that the tone is there, and the other builds check its pitch and the
// pauses.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRealTime = false;
#else
constexpr bool kRealTime = true;
#endif

void expect_tone(const std::vector<float>& x, double hz, const char* what) {
  const auto tone = qvtest::read_tone(x, kRate);
  if (kRealTime) {
    EXPECT_NEAR(tone.hz, hz, hz * 0.02) << what;
  }
  EXPECT_GT(tone.amplitude, 0.3) << what;
}

TEST(Desk, FollowsTheDefaultOutputMidTap) {
  RestoreDefault restore;
  Player speakers("qv_speakers", 48000, qvtest::sine(440.0, 0.5, 48000));
  Player headset("qv_headset", 44100, qvtest::sine(1000.0, 0.5, 44100));
  ASSERT_TRUE(speakers.ok() && headset.ok());
  Tap tap(std::nullopt);
  ASSERT_TRUE(tap.ok()) << tap.error();
  std::this_thread::sleep_for(3500ms);
  const double switched = tap.now();
  ASSERT_TRUE(qvtest::run("pactl set-default-sink qv_headset"));
  std::this_thread::sleep_for(3000ms);
  const auto [length, took] = tap.stop();

  // The first tone until the switch, the second soon after it: the capture moves at once, and
  // the server's null sink delivers to the new record stream once its current block (up to the
  // player's 200 ms buffer) has ended; the time between is zeros.
  expect_tone(tap.between(switched - 1.2, switched - 0.2), 440.0, "before the switch");
  expect_tone(tap.between(switched + 1.0, length - 0.3), 1000.0, "after the switch");
  const auto moving = tap.between(switched, switched + 1.0);
  const auto silent = std::count(moving.begin(), moving.end(), 0.0f);
  RecordProperty("silent_ms_at_switch", std::to_string(silent / 16));
  EXPECT_LT(silent, 0.75 * kRate) << "the move left " << silent / 16 << " ms of silence";
  if (kRealTime) {
    EXPECT_LE(tap.longest_pause(), capture::kGapThreshold + capture::kFramePeriod + 100ms);
  }
  EXPECT_LT(took, 300ms);
}

TEST(Desk, AChosenSinkRemovedIsSilentUntilItComesBack) {
  auto sink = std::make_unique<NullSink>("qv_removable", "device.description=Removable",
                                         "float32le", 48000, 2);
  ASSERT_TRUE(sink->loaded());
  auto player = std::make_unique<Player>(sink->name(), 48000, qvtest::sine(660.0, 0.5, 48000));
  // Another tone in the default sink: a capture that moved there would hear it.
  Player elsewhere("qv_speakers", 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(player->ok() && elsewhere.ok());
  Tap tap(sink->name());
  ASSERT_TRUE(tap.ok()) << tap.error();
  std::this_thread::sleep_for(3000ms);

  const double removed = tap.now();
  player.reset();
  sink->unload();
  std::this_thread::sleep_for(2000ms);
  const double back = tap.now();
  sink = std::make_unique<NullSink>("qv_removable", "device.description=Removable", "float32le",
                                    48000, 2);
  ASSERT_TRUE(sink->loaded());
  player = std::make_unique<Player>(sink->name(), 48000, qvtest::sine(660.0, 0.5, 48000));
  std::this_thread::sleep_for(3000ms);
  const auto [length, took] = tap.stop();

  expect_tone(tap.between(removed - 1.2, removed - 0.2), 660.0, "before the removal");
  const auto gone = tap.between(removed + 0.3, back - 0.1);
  ASSERT_GT(gone.size(), 20000u) << "the tap keeps its timeline while the sink is gone";
  EXPECT_EQ(qvtest::peak_of(gone), 0.0f) << "silent while the sink is gone";
  expect_tone(tap.between(length - 1.2, length - 0.2), 660.0, "after it came back");
  EXPECT_LT(took, 300ms);
}

TEST(Desk, ResumesAfterTheServerRestarts) {
  auto player = std::make_unique<Player>("qv_speakers", 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(player->ok());
  Tap tap(std::nullopt);
  ASSERT_TRUE(tap.ok()) << tap.error();
  std::this_thread::sleep_for(2500ms);

  const pid_t server = sound_server_pid();
  ASSERT_GT(server, 0);
  const double killed = tap.now();
  // How far the samples trail the wall clock in ordinary flow (the server's latency).
  const double flow_lag = tap.least_lag(1.0, killed);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  player.reset();
  // scripts/test-env starts it again at the same address, with the same sinks.
  ASSERT_TRUE(qvtest::wait_until(
      [&] {
        const pid_t now = sound_server_pid();
        return now > 0 && now != server &&
               qvtest::run("pactl list short sinks | grep -q qv_headset");
      },
      10s));
  player = std::make_unique<Player>("qv_speakers", 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(player->ok());
  std::this_thread::sleep_for(4000ms);
  // A stop in the middle of reconnecting or of the new stream still ends at once.
  const auto [length, took] = tap.stop();

  expect_tone(tap.between(killed - 1.2, killed - 0.2), 440.0, "before the server went");
  expect_tone(tap.between(length - 1.2, length - 0.2), 440.0, "after it came back");
  // The gap is filled: the timeline stays on the wall clock. The samples trail it by the new
  // stream's latency, as they trailed it by the old one's, not by the time the server was away
  // (seconds). The zeros make up for the lag while audio flowed, which each stream's record
  // fragments move by up to one fragment either way (one the server still holds, one that comes
  // late in a burst).
  const double end_lag = tap.least_lag(length - 1.5, length);
  RecordProperty("flow_lag_ms", std::to_string(flow_lag / 16.0));
  RecordProperty("end_lag_ms", std::to_string(end_lag / 16.0));
  const double fragment =
      kRate * std::chrono::duration<double>(capture::pulse::Options{}.fragment).count();
  EXPECT_NEAR(end_lag, flow_lag, 2 * fragment);
  EXPECT_LT(took, 300ms);
}

TEST(Desk, SampleCountFollowsTheWallClock) {
  // Silence in the middle (nothing plays) and the default sink removed under the tap: the
  // frames still carry 16,000 samples per second of tap, within 0.5 %.
  RestoreDefault restore;
  auto sink =
      std::make_unique<NullSink>("qv_desk", "device.description=Desk", "float32le", 48000, 2);
  ASSERT_TRUE(sink->loaded());
  ASSERT_TRUE(qvtest::run("pactl set-default-sink qv_desk"));
  auto player = std::make_unique<Player>(sink->name(), 48000, qvtest::sine(440.0, 0.5, 48000));
  Player speakers("qv_speakers", 48000, qvtest::sine(1000.0, 0.5, 48000));
  ASSERT_TRUE(player->ok() && speakers.ok());
  Tap tap(std::nullopt);
  ASSERT_TRUE(tap.ok()) << tap.error();
  std::this_thread::sleep_for(3000ms);
  // The lag of ordinary flow: the server's latency, which no capture can take back (on PipeWire
  // about 50 ms, half of the tolerance of an 11 s tap). The timeline must keep it, not grow it.
  const double flow_lag = tap.least_lag(1.0, tap.now());
  player.reset();  // a silent stretch
  std::this_thread::sleep_for(2500ms);
  player = std::make_unique<Player>(sink->name(), 48000, qvtest::sine(440.0, 0.5, 48000));
  std::this_thread::sleep_for(2000ms);
  player.reset();
  sink->unload();  // the default goes elsewhere; the tap follows
  qvtest::run("pactl set-default-sink qv_speakers");
  std::this_thread::sleep_for(3000ms);
  const auto [length, took] = tap.stop();

  const double end_lag = tap.least_lag(length - 1.5, length);
  RecordProperty("samples", std::to_string(tap.samples().size()));
  RecordProperty("seconds", std::to_string(length));
  RecordProperty("flow_lag_ms", std::to_string(flow_lag / 16.0));
  RecordProperty("end_lag_ms", std::to_string(end_lag / 16.0));
  EXPECT_LT(std::abs(flow_lag), 0.15 * kRate) << "a latency this long is a fault of its own";
  // Besides 0.5 % of the tap: when a player stops, the server takes back what it had mixed
  // ahead of playing (up to the sink's latency, which the record stream sets to its fragment)
  // and its monitor delivers that time again, as silence. Two players stop here.
  const double rewound =
      2 * kRate * std::chrono::duration<double>(capture::pulse::Options{}.fragment).count();
  EXPECT_NEAR(end_lag, flow_lag, length * kRate * 0.005 + rewound);
  expect_tone(tap.between(length - 1.2, length - 0.2), 1000.0, "the new default");
  if (kRealTime) {
    EXPECT_LE(tap.longest_pause(), capture::kGapThreshold + capture::kFramePeriod + 100ms);
  }
}

}  // namespace
