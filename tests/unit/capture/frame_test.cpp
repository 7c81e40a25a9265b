#include "capture/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace capture {
namespace {

// The obvious encoder, to check the table-driven one against.
std::string reference_frame(const std::vector<std::int16_t>& samples) {
  std::string out = "[";
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out += std::to_string(u & 0xFF) + "," + std::to_string(u >> 8) + ",";
  }
  if (samples.empty())
    out += "]";
  else
    out.back() = ']';
  return out;
}

TEST(EncodeFrame, Table) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    const char* want;
  };
  const Case cases[] = {
      {"zero, full scale up and down", {0, 32767, -32767}, "[0,0,255,127,1,128]"},
      {"one sample", {1}, "[1,0]"},
      {"minus one", {-1}, "[255,255]"},
      {"most negative", {-32768}, "[0,128]"},
      {"one and two digit bytes", {0x0A09, 0x6463}, "[9,10,99,100]"},
      {"high byte only", {256}, "[0,1]"},
      {"half scale", {16383, -16383}, "[255,63,1,192]"},
      {"empty", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.samples), c.want);
  }
}

TEST(EncodeFrame, EveryValueMatchesReference) {
  std::vector<std::int16_t> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
  const std::string got = encode_frame(all);
  EXPECT_EQ(got, reference_frame(all));
  EXPECT_EQ(got.find(' '), std::string::npos);
  // A steady-state frame: 1600 samples, 3200 elements.
  const std::vector<std::int16_t> frame(1600, -12345);
  EXPECT_EQ(encode_frame(frame), reference_frame(frame));
}

TEST(FrameConverter, HeldSampleComesOutWithTheNextBlock) {
  FrameConverter c(16000.0);
  EXPECT_TRUE(c.convert(std::vector<float>{0.5f}).empty());
  const auto out = c.convert(std::vector<float>{1.0f, -1.0f});
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.end()),
            (std::vector<std::int16_t>{16383, 32767}));
  EXPECT_TRUE(c.convert({}).empty());
}

TEST(FrameConverter, DownsamplesFrom48k) {
  FrameConverter c(48000.0);
  std::vector<float> block(4800);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 3 == 0) ? 0.5f : 0.9f;
  const auto out = c.convert(block);
  ASSERT_EQ(out.size(), 1600u);
  for (std::int16_t s : out) ASSERT_EQ(s, 16383);
}

TEST(RunFrameCycles, FinalCycleDrainsWhatCameBeforeTheStop) {
  // The stop request is read before the drain, so samples appended before it are delivered.
  SampleBuffer buffer;
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::int16_t>> frames;
  std::thread cycles([&] {
    run_frame_cycles(
        [&] { return stop.load(); }, buffer, 16000.0,
        [&](std::span<const std::int16_t> pcm) { frames.emplace_back(pcm.begin(), pcm.end()); },
        std::chrono::milliseconds(5));
  });
  std::vector<float> samples(100, 0.5f);
  buffer.append_packet(samples.data(), samples.size(), 1, false);
  stop.store(true);
  cycles.join();
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size();
  EXPECT_EQ(total, 99u);  // all but the held last sample
  EXPECT_EQ(buffer.size(), 0u);
}

// Drives a GapFiller with a scripted desk: cycles every `cycle`, and a source that delivers at
// `device_rate` (its own clock) while `delivering(t)` holds, `batch` at a time.
struct Desk {
  double rate = 48000.0;
  double device_rate = 48000.0;
  std::chrono::milliseconds cycle{100};
  std::chrono::milliseconds batch{25};
  std::chrono::milliseconds latency{30};
  // Whether the source says so when it delivers again after a pause (its stream replaced).
  bool reports_breaks = false;

  struct Outcome {
    std::vector<std::size_t> zeros;  // per cycle
    double total = 0.0;              // captured + zeros
    double captured = 0.0;
  };

  template <class Delivering>
  Outcome run(std::chrono::milliseconds length, Delivering delivering) const {
    using namespace std::chrono;
    const auto t0 = GapFiller::Clock::time_point{} + hours(1);
    GapFiller filler(rate, t0);
    Outcome out;
    double pending = 0.0;  // device samples captured but not yet handed over
    auto batch_due = latency;
    bool paused = false, resumed = false;
    for (auto t = cycle; t <= length; t += cycle) {
      // Batches that reached the buffer since the last cycle.
      for (; batch_due <= t; batch_due += batch) {
        const bool on = delivering(batch_due - latency);
        if (on) pending += device_rate * duration<double>(batch).count();
        resumed = resumed || (on && paused && reports_breaks);
        paused = !on && t > latency;
      }
      const auto drained = static_cast<std::size_t>(pending);
      pending -= static_cast<double>(drained);
      const bool after_break = drained > 0 && std::exchange(resumed, false);
      const std::size_t z = filler.zeros_before(drained, t0 + t, after_break);
      out.zeros.push_back(z);
      out.captured += static_cast<double>(drained);
      out.total += static_cast<double>(drained + z);
    }
    return out;
  }
};

TEST(GapFiller, OrdinaryFlowAndDriftAreNeverPadded) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    double device_rate;
    std::chrono::milliseconds batch;
  };
  const Case cases[] = {
      {"same clock, 25 ms batches", 48000.0, 25ms}, {"device 0.5 % slow", 48000.0 * 0.995, 25ms},
      {"device 0.5 % fast", 48000.0 * 1.005, 25ms}, {"batches as long as a cycle", 48000.0, 100ms},
      {"batches of 200 ms", 48000.0, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    desk.device_rate = c.device_rate;
    desk.batch = c.batch;
    const auto out = desk.run(60s, [](auto) { return true; });
    for (std::size_t i = 0; i < out.zeros.size(); ++i) ASSERT_EQ(out.zeros[i], 0u) << "cycle " << i;
  }
}

TEST(GapFiller, RealGapsAreFilledToTheWallClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    double device_rate;
    std::chrono::milliseconds gap_from, gap_to;
  };
  const Case cases[] = {
      {"nothing for the first 1.9 s", 48000.0, 0ms, 1900ms},
      {"a second of silence mid-tap", 48000.0, 5000ms, 6000ms},
      {"a device switch of 400 ms", 48000.0, 3000ms, 3400ms},
      {"a gap after a minute of a slow device", 48000.0 * 0.995, 60000ms, 62000ms},
      {"a gap that lasts until the end", 48000.0, 5000ms, 20000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    desk.device_rate = c.device_rate;
    const auto length = std::max(c.gap_to + 5000ms, 10000ms);
    const auto out = desk.run(length, [&](auto t) { return t < c.gap_from || t >= c.gap_to; });
    const double gap = std::chrono::duration<double>(c.gap_to - c.gap_from).count() * desk.rate;
    const double padded = out.total - out.captured;
    // The zeros stand for the gap, not for the device's drift; at most the latency of the
    // flow (unknown before the first audio) is added.
    EXPECT_NEAR(padded, gap, 0.04 * desk.rate);
    if (c.device_rate == desk.rate) {
      const double wall = std::chrono::duration<double>(length).count() * desk.rate;
      EXPECT_NEAR(out.total, wall, 0.005 * wall);
    }
  }
}

TEST(GapFiller, AShortBreakIsFilledOnlyWhenReported) {
  using namespace std::chrono_literals;
  // A stream replaced by another: 150 ms without audio, shorter than the threshold.
  auto switched = [](auto t) { return t < 3000ms || t >= 3150ms; };
  const double gap = 0.150 * 48000.0;
  const double wall = 8.0 * 48000.0;
  Desk reported;
  reported.reports_breaks = true;
  const auto out = reported.run(8000ms, switched);
  EXPECT_NEAR(out.total - out.captured, gap, 0.03 * 48000.0);
  EXPECT_NEAR(out.total, wall, 0.005 * wall);
  // The same pause unreported looks like a late batch: nothing is padded.
  const auto silent = Desk{}.run(8000ms, switched);
  EXPECT_EQ(silent.total, silent.captured);
  // A break reported while the flow is ordinary adds at most a batch's jitter.
  const auto steady = reported.run(8000ms, [](auto) { return true; });
  EXPECT_EQ(steady.total, steady.captured);
}

TEST(GapFiller, ALongGapKeepsTheCycleCadence) {
  using namespace std::chrono_literals;
  Desk desk;
  const auto out = desk.run(4000ms, [](auto t) { return t < 1000ms; });
  // Cycles beyond the threshold each get about one cycle's worth of zeros, none before it.
  const std::size_t cycle_samples = 4800;
  std::size_t padded_cycles = 0;
  for (std::size_t i = 0; i < out.zeros.size(); ++i) {
    const auto t = (i + 1) * 100;
    if (t <= 1000 + kGapThreshold.count()) {
      EXPECT_EQ(out.zeros[i], 0u) << "at " << t << " ms";
    } else if (out.zeros[i] > 0) {
      ++padded_cycles;
      if (t > 1500) {
        EXPECT_NEAR(double(out.zeros[i]), double(cycle_samples), 1.0) << t;
      }
    }
  }
  EXPECT_GE(padded_cycles, 27u);
}

}  // namespace
}  // namespace capture
