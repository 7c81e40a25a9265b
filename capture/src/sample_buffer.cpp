/*
 * Gathers packets of any channel count as mono floats until a reader takes them all. One mutex
 * guards the samples and both break flags. A marked break waits for the next non-empty packet, and
 * the drain that takes that packet returns true.
 */
#include "capture/sample_buffer.h"

#include <utility>

namespace capture {

void SampleBuffer::append_packet(const float* data, std::size_t frames, unsigned channels,
                                 bool silent) {
  if (frames == 0) return;
  std::lock_guard lock(mutex_);
  resumed_ = resumed_ || std::exchange(break_pending_, false);
  // A packet with no channel layout carries no values; it counts as silence like a null one.
  if (data == nullptr || silent || channels == 0) {
    samples_.insert(samples_.end(), frames, 0.0f);
    return;
  }
  if (channels == 1) {
    samples_.insert(samples_.end(), data, data + frames);
    return;
  }
  const std::size_t start = samples_.size();
  samples_.resize(start + frames);
  float* dst = samples_.data() + start;
  const auto divisor = static_cast<float>(channels);
  // Averages each interleaved frame: stereo 0.5 and 0.25 give 0.375.
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = data + f * channels;
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += frame[c];
    dst[f] = sum / divisor;
  }
}

void SampleBuffer::mark_break() {
  std::lock_guard lock(mutex_);
  break_pending_ = true;
}

bool SampleBuffer::drain_into(std::vector<float>& block) {
  block.clear();
  std::lock_guard lock(mutex_);
  // The block was cleared first, so the swap empties samples_ and copies no sample under the lock.
  samples_.swap(block);
  return std::exchange(resumed_, false);
}

std::size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

}  // namespace capture
