#include "capture/resample.h"

#include <cmath>
#include <cstddef>

namespace capture {

LinearResampler::LinearResampler(double source_rate, double target_rate)
    : ratio_(source_rate > 0.0 ? target_rate / source_rate : 1.0) {}

void LinearResampler::process(std::span<const float> block, std::vector<float>& out) {
  const std::size_t n = block.size();
  if (n == 0 || !(ratio_ > 0.0)) return;
  const double step = 1.0 / ratio_;
  // An infinite ratio (a vanishing source rate) would never advance the position.
  if (!(step > 0.0)) return;
  if (!primed_) {
    last_ = block[0];
    primed_ = true;
  }
  const double end = static_cast<double>(n) - 1.0;
  double position = position_;
  while (position < end) {
    const double f = std::floor(position);
    const auto i = static_cast<std::ptrdiff_t>(f);  // -1 .. n-2
    const float a = i < 0 ? last_ : block[static_cast<std::size_t>(i)];
    const float b = block[static_cast<std::size_t>(i + 1)];
    const auto t = static_cast<float>(position - f);
    out.push_back((b - a) * t + a);
    position += step;
  }
  last_ = block[n - 1];
  position_ = position - static_cast<double>(n);
}

std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  const float y = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  float z = y * 32767.0f;
  z = z < -32768.0f ? -32768.0f : (z > 32767.0f ? 32767.0f : z);
  return static_cast<std::int16_t>(z);  // truncates toward zero
}

void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.clear();
  out.reserve(in.size());
  for (const float x : in) out.push_back(pcm16_sample(x));
}

}  // namespace capture
