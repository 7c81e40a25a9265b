#include "capture/resample.h"

#include <cmath>
#include <cstddef>

namespace capture {

LinearResampler::LinearResampler(double source_rate, double target_rate)
    : ratio_(source_rate > 0.0 ? target_rate / source_rate : 1.0) {}

void LinearResampler::process(std::span<const float> block, std::vector<float>& out) {
  const std::size_t n = block.size();
  // A ratio past the bound (a vanishing source rate, infinity included) is refused: its step
  // would add nothing to the position, and the output count would overflow.
  if (n == 0 || !(ratio_ > 0.0) || !(ratio_ <= kMaxRatio)) return;
  const double step = 1.0 / ratio_;
  if (!primed_) {
    last_ = block[0];
    primed_ = true;
  }
  const double end = static_cast<double>(n) - 1.0;
  double position = position_;
  if (position < end) {
    // Room for every output of this block, written in place, then trimmed to what was written.
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>((end - position) / step) + 2);
    float* w = out.data() + base;
    while (position < end) {
      // floor(position), for the range -1 <= position < n - 1 the loop sees.
      double f = static_cast<double>(static_cast<std::ptrdiff_t>(position));
      if (f > position) f -= 1.0;
      const auto i = static_cast<std::ptrdiff_t>(f);  // -1 .. n-2
      const float a = i < 0 ? last_ : block[static_cast<std::size_t>(i)];
      const float b = block[static_cast<std::size_t>(i + 1)];
      const auto t = static_cast<float>(position - f);
      *w++ = (b - a) * t + a;
      position += step;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
  }
  last_ = block[n - 1];
  position_ = position - static_cast<double>(n);
}

std::int16_t pcm16_sample(float x) {
  // Written as selects rather than branches so that the block loop vectorises; NaN fails every
  // comparison and is replaced by 0 before the conversion.
  float y = x < -1.0f ? -1.0f : x;
  y = y > 1.0f ? 1.0f : y;
  float z = y * 32767.0f;
  z = z < -32768.0f ? -32768.0f : z;
  z = z > 32767.0f ? 32767.0f : z;
  z = x == x ? z : 0.0f;
  return static_cast<std::int16_t>(z);  // truncates toward zero
}

void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.resize(in.size());
  std::int16_t* w = out.data();
  for (const float x : in) *w++ = pcm16_sample(x);
}

}  // namespace capture
