#include "capture/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace capture
