#pragma once
// Rate conversion of mono float streams and the float to signed 16-bit conversion.
#include <cstdint>
#include <span>
#include <vector>

namespace capture {

// Stateful linear-interpolation converter for one stream, fed its blocks in order. The state
// carried between blocks (read position and the previous block's last sample) keeps the output
// continuous across block boundaries, so any split of the input gives the same output.
class LinearResampler {
 public:
  // ratio = target / source when source > 0, otherwise 1.0 (zero, negative or NaN source).
  LinearResampler(double source_rate, double target_rate);

  // The largest ratio converted. A source rate so small that the ratio exceeds it (below
  // 15.625 Hz for a 16 kHz target) is refused like a rate of 0 would be: process() appends
  // nothing and keeps its state. Past it the output of one block would not fit in memory, and a
  // still smaller step would no longer move the read position at all.
  static constexpr double kMaxRatio = 1024.0;

  // Appends the converted samples of `block` to `out` (which it does not clear).
  void process(std::span<const float> block, std::vector<float>& out);

  double ratio() const { return ratio_; }
  // Where the next output sample is read, in input samples from the next block's start; -1 is
  // the previous block's last sample.
  double position() const { return position_; }

 private:
  double ratio_;
  double position_ = 0.0;
  float last_ = 0.0f;
  bool primed_ = false;
};

// One sample: clamp to [-1, 1], scale by 32767 in float, truncate toward zero; NaN gives 0.
std::int16_t pcm16_sample(float x);

// Clears `out` and fills it with one converted sample per input sample.
void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out);

}  // namespace capture
