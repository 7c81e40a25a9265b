#include "capture/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

namespace capture {
namespace {

std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 1.0f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = start + step * static_cast<float>(i);
  return x;
}

// A signal with content at every frequency the tests care about.
std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = static_cast<float>(i);
    x[i] = 0.7f * std::sin(f * 0.0123f) + 0.2f * std::sin(f * 1.7f);
  }
  return x;
}

// Feeds `x` to `r` in blocks whose sizes cycle through `sizes`.
std::vector<float> feed(LinearResampler& r, std::span<const float> x,
                        std::span<const std::size_t> sizes) {
  std::vector<float> out;
  std::size_t off = 0;
  for (std::size_t k = 0; off < x.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], x.size() - off);
    r.process(x.subspan(off, n), out);
    off += n;
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

TEST(LinearResampler, RatioFromRates) {
  struct Case {
    const char* name;
    double source;
    double want;
  };
  const Case cases[] = {
      {"48 kHz", 48000.0, 1.0 / 3.0}, {"44.1 kHz", 44100.0, 16000.0 / 44100.0},
      {"16 kHz", 16000.0, 1.0},       {"zero", 0.0, 1.0},
      {"negative", -48000.0, 1.0},    {"NaN", std::numeric_limits<double>::quiet_NaN(), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearResampler r(c.source, 16000.0);
    EXPECT_EQ(r.ratio(), c.want);
    EXPECT_EQ(r.position(), 0.0);
  }
}

TEST(LinearResampler, From48kPicksEveryThirdSampleAcrossBlocks) {
  const auto x = ramp(300, 0.0f, 0.001f);
  const std::size_t sizes[] = {7, 1, 29, 2, 64, 3};
  LinearResampler r(48000.0, 16000.0);
  const auto out = feed(r, x, sizes);
  // Positions 0, 3, 6, ... below the last index 299.
  ASSERT_EQ(out.size(), 100u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k], x[3 * k]);  // no interpolation: the sample itself
  }
}

TEST(LinearResampler, InterpolatesBitExactly) {
  // 40 kHz -> 16 kHz: step 2.5, so every other output lies halfway between two samples.
  const auto x = ramp(10);
  LinearResampler r(40000.0, 16000.0);
  std::vector<float> out{-9.0f};  // process appends; it never clears
  r.process(x, out);
  EXPECT_EQ(out, (std::vector<float>{-9.0f, 0.0f, 2.5f, 5.0f, 7.5f}));
  // Position 10 - 10 = 0: the next block starts on its own first sample.
  EXPECT_EQ(r.position(), 0.0);
  const auto y = ramp(4, 100.0f);
  out.clear();
  r.process(y, out);
  EXPECT_EQ(out, (std::vector<float>{100.0f, 102.5f}));
  // Position 5 - 4 = 1.
  EXPECT_EQ(r.position(), 1.0);
}

TEST(LinearResampler, InterpolationUsesPreviousBlocksLastSample) {
  // Step 1.5 from position -0.5 reads between the held sample and the block's first one.
  LinearResampler r(24000.0, 16000.0);
  std::vector<float> out;
  r.process(std::vector<float>{0.0f, 4.0f, 8.0f}, out);  // positions 0, 1.5 -> 0, 6
  EXPECT_EQ(out, (std::vector<float>{0.0f, 6.0f}));
  EXPECT_EQ(r.position(), 0.0);
  out.clear();
  r.process(std::vector<float>{12.0f, 16.0f}, out);  // position 0 -> 12; 1.5 not below 1
  EXPECT_EQ(out, (std::vector<float>{12.0f}));
  EXPECT_EQ(r.position(), -0.5);
  out.clear();
  r.process(std::vector<float>{20.0f, 24.0f}, out);  // -0.5: halfway 16..20 -> 18; 1.0 no
  EXPECT_EQ(out, (std::vector<float>{18.0f}));
}

TEST(LinearResampler, From44100IndependentOfBlockSizes) {
  // A few thousand output samples: here splitting the stream must not change a single bit.
  const auto x = tone(8820);
  LinearResampler whole(44100.0, 16000.0);
  std::vector<float> one_block;
  whole.process(x, one_block);
  const std::size_t odd[] = {1, 3, 5, 7, 11, 13, 441, 997, 2};
  LinearResampler split(44100.0, 16000.0);
  const auto blocks = feed(split, x, odd);
  EXPECT_EQ(one_block.size(), 3200u);
  EXPECT_TRUE(same_bits(one_block, blocks));
  const std::size_t single[] = {1};
  LinearResampler by_one(44100.0, 16000.0);
  EXPECT_TRUE(same_bits(one_block, feed(by_one, x, single)));
}

TEST(LinearResampler, From44100FollowsExactPositions) {
  // Output k lies at k * 441/160 input samples. Over a long stream a single huge block lets the
  // position grow and lose fraction bits, so compare to the exact position with a tolerance
  // far below one 16-bit step.
  const auto x = tone(44100 * 5);
  const std::size_t sizes[] = {4410, 4409, 4411, 1, 137};
  LinearResampler r(44100.0, 16000.0);
  const auto out = feed(r, x, sizes);
  ASSERT_EQ(out.size(), 80000u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint64_t num = k * 441;
    const std::size_t i = num / 160;
    const auto t = static_cast<float>(static_cast<double>(num % 160) / 160.0);
    const float want = (x[i + 1] - x[i]) * t + x[i];
    ASSERT_NEAR(out[k], want, 2e-6) << "output " << k;
  }
}

TEST(LinearResampler, NonPositiveRateYieldsStreamWithoutItsLastSample) {
  const double rates[] = {0.0, -16000.0, std::numeric_limits<double>::quiet_NaN()};
  for (const double rate : rates) {
    SCOPED_TRACE(rate);
    LinearResampler r(rate, 16000.0);
    std::vector<float> out;
    r.process(std::vector<float>{1, 2, 3, 4}, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    out.clear();
    r.process(std::vector<float>{5, 6}, out);
    EXPECT_EQ(out, (std::vector<float>{4, 5}));  // held-back sample first
    out.clear();
    r.process(std::vector<float>{7}, out);
    EXPECT_EQ(out, (std::vector<float>{6}));
  }
}

TEST(LinearResampler, SixteenKilohertzPassesThroughHoldingTheLastSample) {
  const auto x = tone(1000);
  const std::size_t sizes[] = {160, 1, 333, 2};
  LinearResampler r(16000.0, 16000.0);
  const auto out = feed(r, x, sizes);
  ASSERT_EQ(out.size(), x.size() - 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), x.begin()));
}

TEST(LinearResampler, EmptyBlocksChangeNothing) {
  LinearResampler r(44100.0, 16000.0);
  std::vector<float> out;
  r.process({}, out);  // before the first real block: not even priming
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.position(), 0.0);
  r.process(std::vector<float>{0.5f, 0.25f, 0.125f}, out);
  const auto after = out;
  const double position = r.position();
  r.process({}, out);
  EXPECT_EQ(out, after);
  EXPECT_EQ(r.position(), position);
  EXPECT_EQ(after.front(), 0.5f);  // the stream's first sample is its first output
}

TEST(LinearResampler, OneSampleBlocks) {
  // At 16 kHz each one-sample block yields the sample before it.
  LinearResampler same(16000.0, 16000.0);
  std::vector<float> out;
  same.process(std::vector<float>{0.5f}, out);
  EXPECT_TRUE(out.empty());  // held until the next sample arrives
  same.process(std::vector<float>{0.25f}, out);
  same.process(std::vector<float>{0.125f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f}));

  // At 48 kHz they yield one output every third block.
  LinearResampler down(48000.0, 16000.0);
  std::vector<std::size_t> yields;
  for (int i = 0; i < 9; ++i) {
    out.clear();
    down.process(std::vector<float>{static_cast<float>(i)}, out);
    yields.push_back(out.size());
    EXPECT_GE(down.position(), -1.0);
  }
  EXPECT_EQ(yields, (std::vector<std::size_t>{0, 1, 0, 0, 1, 0, 0, 1, 0}));

  // Upsampling: one sample may yield several.
  LinearResampler up(8000.0, 16000.0);
  out.clear();
  up.process(std::vector<float>{0.0f}, out);
  up.process(std::vector<float>{1.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f}));
}

TEST(LinearResampler, VanishingSourceRateDoesNotSpin) {
  // A subnormal rate gives an infinite ratio; the converter must come back, not loop forever.
  LinearResampler r(std::numeric_limits<double>::denorm_min(), 16000.0);
  std::vector<float> out;
  r.process(std::vector<float>{1, 2, 3}, out);
  EXPECT_TRUE(out.empty());
}

TEST(LinearResampler, TinyPositiveSourceRatesAreRefusedNotOverrun) {
  // Rates whose step no longer moves the position, or whose output would not fit, append
  // nothing and leave the state alone; the bound itself still converts.
  for (const double rate : {4e-12, 1e-12, 3.9e-12, 1e-300, 1.0, 15.0}) {
    SCOPED_TRACE(rate);
    LinearResampler r(rate, 16000.0);
    std::vector<float> out{9.0f};
    r.process(std::vector<float>(4800, 0.5f), out);
    EXPECT_EQ(out, std::vector<float>{9.0f});
    EXPECT_EQ(r.position(), 0.0);
  }
  LinearResampler at_bound(16000.0 / LinearResampler::kMaxRatio, 16000.0);
  std::vector<float> out;
  at_bound.process(std::vector<float>{0.0f, 1.0f}, out);
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_EQ(out[512], 0.5f);
}

TEST(ToPcm16, Values) {
  struct Case {
    float in;
    std::int16_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.0f, 0},       {-0.0f, 0},     {1.0f, 32767},   {-1.0f, -32767},  {0.5f, 16383},
      {-0.5f, -16383}, {1.5f, 32767},  {-2.0f, -32767}, {nan, 0},         {-nan, 0},
      {inf, 32767},    {-inf, -32767}, {1e-6f, 0},      {-1e-6f, 0},      {0.99999f, 32766},
      {3.1e-5f, 1},    {-3.1e-5f, -1}, {0.25f, 8191},   {-0.75f, -24575},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pcm16_sample(c.in), c.want);
  }
  std::vector<float> in;
  std::vector<std::int16_t> want;
  for (const auto& c : cases) {
    in.push_back(c.in);
    want.push_back(c.want);
  }
  std::vector<std::int16_t> out{7, 7, 7};
  to_pcm16(in, out);
  EXPECT_EQ(out, want);
}

TEST(ToPcm16, EmptyBlockClearsOutput) {
  std::vector<std::int16_t> out{1, 2, 3};
  to_pcm16({}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace capture
