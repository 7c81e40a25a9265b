// The PulseAudio backend against a real sound server (scripts/test-env starts one with the null
// sinks qv_speakers, the default, 48 kHz, and qv_headset, 44.1 kHz; both s16 stereo).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/loopback.h"
#include "capture/probe.h"
#include "pulse_fixture.h"
#include "pulse_loopback.h"

namespace {

using namespace std::chrono_literals;
using capture::SampleBuffer;
using capture::pulse::PulseBackend;
using qvtest::NullSink;
using qvtest::Player;

constexpr double kMinus6dB = 0.50118723;  // -6 dBFS

std::vector<float> take(SampleBuffer& buffer) {
  std::vector<float> out;
  buffer.drain_into(out);
  return out;
}

// Drops the leading silence (before the player's first sample reached the sink) and the edges.
std::vector<float> steady_part(const std::vector<float>& x, std::size_t skip) {
  auto first = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; });
  if (x.end() - first <= static_cast<std::ptrdiff_t>(2 * skip)) return {};
  return {first + skip, x.end() - skip};
}

// The tests' pitch reading: a stretch that the server padded with silence on a busy machine leaves
// the tone's pitch as it is (a count of crossings over the window read 646 Hz here).
TEST(ToneReading, ASilentStretchLeavesThePitch) {
  std::vector<float> x;
  for (int i = 0; i < 3 * 16000; ++i) {
    const bool gap = i >= 24000 && i < 24000 + 960;  // 60 ms
    x.push_back(gap ? 0.0f : 0.5f * float(std::sin(2.0 * M_PI * 660.0 * i / 16000.0)));
  }
  const auto tone = qvtest::read_tone(x, 16000.0);
  EXPECT_NEAR(tone.hz, 660.0, 0.5);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.02);
}

TEST(PulseCatalogue, ListsSinksWithDescriptionsAndOneDefault) {
  PulseBackend backend;
  const auto targets = backend.list_endpoints();
  ASSERT_GE(targets.size(), 2u);
  const std::vector<capture::TapTarget> want = {{"qv_speakers", "Speakers", true},
                                                {"qv_headset", "Headset", false}};
  EXPECT_EQ(std::vector(targets.begin(), targets.begin() + 2), want);
  EXPECT_EQ(std::ranges::count_if(targets, [](const auto& t) { return t.is_default; }), 1);
}

TEST(PulseCatalogue, FollowsTheServersDefaultAndNamesNamelessSinks) {
  // A description of nothing but an empty string: the catalogue names it "System output".
  NullSink nameless("qv_nameless", "device.description=\"\"");
  ASSERT_TRUE(nameless.loaded());
  ASSERT_TRUE(qvtest::run("pactl set-default-sink qv_nameless"));
  PulseBackend backend;
  const auto targets = backend.list_endpoints();
  qvtest::run("pactl set-default-sink qv_speakers");

  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2], (capture::TapTarget{"qv_nameless", "System output", true}));
  EXPECT_FALSE(targets[0].is_default);
  EXPECT_FALSE(targets[1].is_default);
}

TEST(PulseLoopback, CapturesTheDefaultSinksTone) {
  Player player("qv_speakers", 48000, qvtest::sine(440.0, kMinus6dB, 48000));
  ASSERT_TRUE(player.ok());
  PulseBackend backend;
  auto stream = backend.open_loopback(std::nullopt);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->sample_rate(), 48000.0);

  SampleBuffer buffer;
  ASSERT_TRUE(qvtest::wait_for_flow(**stream, buffer));
  // Samples per second of wall time: what was appended over a measured span.
  const auto t0 = std::chrono::steady_clock::now();
  qvtest::drain_for(**stream, buffer, 3000ms);
  (*stream)->drain(buffer);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto samples = take(buffer);
  // The server hands audio over a record fragment at a time: one may fall either side of the
  // span.
  const double fragment = std::chrono::duration<double>(capture::pulse::Options{}.fragment).count();
  EXPECT_NEAR(samples.size() / seconds, 48000.0, 48000.0 * (0.01 + fragment / seconds));

  const auto tone = qvtest::read_tone(steady_part(samples, 4800), 48000.0);
  EXPECT_NEAR(tone.hz, 440.0, 1.0);
  // The sink is s16: the level survives within a small conversion error.
  EXPECT_NEAR(tone.amplitude, kMinus6dB, 0.01);
}

TEST(PulseLoopback, TakesTheSinkNamedByIdAtItsOwnRate) {
  // Tone only in the headset; the default sink plays silence.
  qvtest::HeadsetTone playing(kMinus6dB);
  ASSERT_TRUE(playing.ok());
  PulseBackend backend;

  auto headset = backend.open_loopback(std::string("qv_headset"));
  ASSERT_TRUE(headset) << headset.error();
  EXPECT_EQ((*headset)->sample_rate(), 44100.0);
  // The headset's null sink may render nothing but silence for its first 1-2 s: listen until
  // the tone arrives, then for 1.5 s of it.
  SampleBuffer buffer;
  std::vector<float> heard;
  const bool sounding = qvtest::wait_until([&] {
    (*headset)->drain(buffer);
    const auto part = take(buffer);
    heard.insert(heard.end(), part.begin(), part.end());
    return qvtest::peak_of(part) > 0.0f;
  });
  ASSERT_TRUE(sounding) << "the headset's tone never arrived";
  qvtest::drain_for(**headset, buffer, 1500ms);
  const auto rest = take(buffer);
  heard.insert(heard.end(), rest.begin(), rest.end());
  const auto got = qvtest::read_tone(steady_part(heard, 4410), 44100.0);
  EXPECT_NEAR(got.hz, 1000.0, 2.0);
  EXPECT_NEAR(got.amplitude, kMinus6dB, 0.01);

  auto speakers = backend.open_loopback(std::nullopt);
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_TRUE(qvtest::wait_for_flow(**speakers, buffer));
  qvtest::drain_for(**speakers, buffer, 1000ms);
  const auto silent = take(buffer);
  EXPECT_GT(silent.size(), 24000u);
  EXPECT_EQ(qvtest::peak_of(silent), 0.0f);
}

TEST(PulseLoopback, AnIdThatNamesNoSinkTakesTheDefault) {
  // The tone plays in the headset only: whatever opens the default sink hears silence at 48 kHz.
  Player tone("qv_headset", 44100, qvtest::sine(1000.0, kMinus6dB, 44100));
  ASSERT_TRUE(tone.ok());
  struct Case {
    const char* name;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"empty", std::string()},
      {"unknown", std::string("no_such_sink")},
      {"other letter case", std::string("QV_HEADSET")},
      {"a sink index, which the server's own lookup would accept", std::string("1")},
      {"the server's default alias", std::string("@DEFAULT_SINK@")},
      {"a trailing NUL", std::string("qv_headset\0", 11)},
  };
  PulseBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = backend.open_loopback(c.target);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ((*stream)->sample_rate(), 48000.0);
    SampleBuffer buffer;
    qvtest::drain_for(**stream, buffer, 300ms);
    EXPECT_EQ(qvtest::peak_of(take(buffer)), 0.0f);
  }
}

TEST(PulseLoopback, DeliversEverySampleOnceAcrossDrains) {
  // A float sink of our own carries the values unchanged; the signal counts in steps of 2^-21,
  // never 0, so each sample tells its position and a dropped or repeated one shows.
  NullSink sink("qv_counting", "device.description=Counting", "float32le", 48000, 2);
  ASSERT_TRUE(sink.loaded());
  constexpr std::uint32_t kSamples = 48000 * 3;
  constexpr float kStep = 1.0f / (1 << 21);
  PulseBackend backend;
  auto stream = backend.open_loopback(sink.name());
  ASSERT_TRUE(stream) << stream.error();

  // Half a second of silence after the signal: a server may hold a stream's last partial
  // period back until more data follows (PipeWire does).
  Player player(sink.name(), 48000, [n = std::uint32_t{0}](float* out, std::size_t count) mutable {
    if (n >= kSamples + 24000) return false;
    for (std::size_t i = 0; i < count; ++i, ++n) {
      const float v = n < kSamples ? float(n % (1 << 20) + 1) * kStep : 0.0f;
      out[2 * i] = out[2 * i + 1] = v;
    }
    return true;
  });
  ASSERT_TRUE(player.ok());
  SampleBuffer buffer;
  std::vector<float> all;
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end && !(player.finished())) {
    (*stream)->drain(buffer);
    const auto part = take(buffer);
    all.insert(all.end(), part.begin(), part.end());
    std::this_thread::sleep_for(10ms);
  }
  qvtest::drain_for(**stream, buffer, 500ms);
  const auto rest = take(buffer);
  all.insert(all.end(), rest.begin(), rest.end());

  // Each sample of the signal with its place in what the capture delivered.
  struct Seen {
    std::size_t place;
    std::uint32_t count;
  };
  std::vector<Seen> seen;
  for (std::size_t p = 0; p < all.size(); ++p)
    if (all[p] != 0.0f) seen.push_back({p, static_cast<std::uint32_t>(all[p] / kStep) - 1});
  // The server may drop the head of the signal while the idle sink starts rendering; from the
  // first sample that arrived on, every one must follow. Silence between two of them is either
  // the player running late (the next one follows) or a hole the server reported in the record
  // stream, which the capture fills with silence of the hole's length (the next one is as many
  // places on as it is counts on). Anything else is a sample lost or repeated.
  ASSERT_FALSE(seen.empty());
  const std::uint32_t first = seen[0].count;
  EXPECT_LT(first, 48000u) << "more than a second of the signal missing at the start";
  std::size_t in_holes = 0;  // samples of the signal that came as silence in their place
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::size_t on = seen[i].count - seen[i - 1].count;
    const std::size_t places = seen[i].place - seen[i - 1].place;
    ASSERT_TRUE(on == 1 || on == places)
        << "at sample " << i << " (place " << seen[i].place << "): " << on << " counts on after "
        << places - 1 << " places of silence";
    if (on > 1) in_holes += on - 1;
  }
  RecordProperty("samples_in_holes", std::to_string(in_holes));
  EXPECT_EQ(seen.size() + in_holes, kSamples - first);
}

// A null sink renders in blocks of the latency its streams ask for, and starts a new, shorter
// block only when the current one ends: short players, and both sinks already flowing, let a
// probe see data within its first sweeps.
void await_flow(PulseBackend& backend, const std::string& sink) {
  auto stream = backend.open_loopback(sink);
  ASSERT_TRUE(stream) << stream.error();
  SampleBuffer buffer;
  ASSERT_TRUE(qvtest::wait_for_flow(**stream, buffer)) << sink;
}

// Waits until a probe of `sink` hears its player. Samples alone do not say that: PipeWire's
// monitor delivers silence as soon as a record stream connects, before a new player's first
// samples have reached the sink on a busy machine.
void await_sound(PulseBackend& backend, const std::string& sink) {
  ASSERT_TRUE(qvtest::wait_until([&] {
    for (const auto& level : backend.probe_levels(capture::kMinProbeLength))
      if (level.id == sink && level.peak > 0.1f) return true;
    return false;
  })) << sink;
}

TEST(PulseProbe, ReportsThePlayingSinkAndZeroForTheSilentOne) {
  Player tone("qv_speakers", 48000, qvtest::sine(440.0, kMinus6dB, 48000), 50ms);
  Player quiet("qv_headset", 44100, qvtest::silence(), 50ms);
  ASSERT_TRUE(tone.ok() && quiet.ok());
  PulseBackend backend;
  await_sound(backend, "qv_speakers");
  await_flow(backend, "qv_headset");
  const auto levels = capture::probe_levels(backend, 300ms);
  const auto targets = backend.list_endpoints();
  ASSERT_EQ(levels.size(), targets.size());
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i].id, targets[i].id);
  EXPECT_EQ(levels[0].id, "qv_speakers");
  EXPECT_NEAR(levels[0].peak, kMinus6dB, 0.01);
  EXPECT_EQ(levels[1].id, "qv_headset");
  EXPECT_EQ(levels[1].peak, 0.0f);
}

TEST(PulseProbe, PeakIsTheLoudestChannel) {
  // The largest absolute sample over all channels, as an endpoint meter reports it: a tone in
  // one channel only, or in both with opposite phase, reads its full level.
  struct Case {
    const char* name;
    float left, right;  // gains of the tone in each channel
  };
  const Case cases[] = {
      {"left only", 1.0f, 0.0f},
      {"right only", 0.0f, 1.0f},
      {"opposite phase", 1.0f, -1.0f},
  };
  PulseBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mono = qvtest::sine(440.0, kMinus6dB, 48000);
    Player tone(
        "qv_speakers", 48000,
        [&c, mono](float* out, std::size_t count) mutable {
          mono(out, count);
          for (std::size_t i = 0; i < count; ++i) {
            const float v = out[2 * i];
            out[2 * i] = v * c.left;
            out[2 * i + 1] = v * c.right;
          }
          return true;
        },
        50ms);
    ASSERT_TRUE(tone.ok());
    await_sound(backend, "qv_speakers");
    const auto levels = backend.probe_levels(300ms);
    ASSERT_GE(levels.size(), 1u);
    EXPECT_EQ(levels[0].id, "qv_speakers");
    EXPECT_NEAR(levels[0].peak, kMinus6dB, 0.01);
  }
}

TEST(PulseProbe, ShortestProbeStillReadsTheMeters) {
  Player tone("qv_headset", 44100, qvtest::sine(440.0, kMinus6dB, 44100), 50ms);
  ASSERT_TRUE(tone.ok());
  PulseBackend backend;
  await_sound(backend, "qv_headset");
  const auto levels = backend.probe_levels(capture::kMinProbeLength);
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels[1].id, "qv_headset");
  EXPECT_GT(levels[1].peak, 0.4f);
}

TEST(PulseFaults, SinkRemovedDuringCaptureLeavesItSilentAndStoppable) {
  auto sink =
      std::make_unique<NullSink>("qv_removable", "device.description=Removable", "s16le", 48000, 2);
  ASSERT_TRUE(sink->loaded());
  auto player = std::make_unique<Player>(sink->name(), 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(player->ok());
  auto buffer = std::make_shared<SampleBuffer>();
  PulseBackend backend;
  auto capture = capture::LoopbackCapture::start(backend, sink->name(), buffer);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(qvtest::wait_until([&] { return buffer->size() > 0; }));

  sink->unload();
  player.reset();
  std::this_thread::sleep_for(200ms);
  take(*buffer);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(buffer->size(), 0u) << "a removed sink delivers nothing";
  capture->stop();

  // A new capture starts normally afterwards.
  auto again = capture::LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(qvtest::wait_until([&] { return buffer->size() > 0; }));
}

TEST(PulseFaults, NoServerAtStart) {
  qvtest::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/qv/native");
  PulseBackend backend;
  auto stream = backend.open_loopback(std::nullopt);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "pa_context_connect failed: Connection refused");
  EXPECT_TRUE(backend.list_endpoints().empty());
  EXPECT_TRUE(backend.probe_levels(capture::kMinProbeLength).empty());

  auto buffer = std::make_shared<SampleBuffer>();
  auto capture = capture::LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "pa_context_connect failed: Connection refused");
}

TEST(PulseFaults, AServerThatNeverAnswersFailsAfterTheBound) {
  qvtest::MuteServer mute;
  ASSERT_FALSE(mute.server().empty());
  qvtest::ScopedEnv env("PULSE_SERVER", mute.server());
  PulseBackend backend({.handshake_timeout = 300ms});
  auto stream = backend.open_loopback(std::nullopt);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "pa_context_connect failed: Timeout");
  EXPECT_TRUE(backend.list_endpoints().empty());
}

TEST(PulseFaults, ServerStoppedDuringCapture) {
  qvtest::PrivateServer server;
  ASSERT_TRUE(server.ready());
  qvtest::ScopedEnv env("PULSE_SERVER", server.server());
  PulseBackend backend;
  auto buffer = std::make_shared<SampleBuffer>();
  auto capture = capture::LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->sample_rate(), 48000.0);
  ASSERT_TRUE(qvtest::wait_until([&] { return buffer->size() > 0; }));

  server.kill();
  std::this_thread::sleep_for(100ms);
  take(*buffer);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(buffer->size(), 0u);
  capture->stop();

  auto again = capture::LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "pa_context_connect failed: Connection refused");
}

TEST(PulseFaults, ThousandStartStopCyclesLeaveNothingBehind) {
  PulseBackend backend;
  auto cycle = [&] {
    auto buffer = std::make_shared<SampleBuffer>();
    auto capture = capture::LoopbackCapture::start(backend, std::nullopt, buffer);
    ASSERT_TRUE(capture) << capture.error();
    capture->stop();
  };
  for (int i = 0; i < 50; ++i) cycle();  // the allocator and libpulse settle
  const auto before = qvtest::counters();
  for (int i = 0; i < 1000; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  const auto after = qvtest::counters();
  RecordProperty("rss_growth_kib", std::to_string(after.rss_kib - before.rss_kib));
  std::printf("threads %ld -> %ld, fds %ld -> %ld, VmRSS %ld -> %ld KiB\n", before.threads,
              after.threads, before.fds, after.fds, before.rss_kib, after.rss_kib);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_LT(after.rss_kib - before.rss_kib, 1024)
      << "resident memory grew by " << after.rss_kib - before.rss_kib << " KiB";
}

}  // namespace
