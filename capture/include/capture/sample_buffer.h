#pragma once
// The mono float samples a capture has delivered and the pump has not yet drained.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace capture {

class SampleBuffer {
 public:
  // Appends one engine packet of `frames` interleaved float frames, down-mixed to mono under one
  // lock: null data or `silent` gives `frames` zeros; one channel is copied; more channels give
  // the mean (summed in float in channel order, divided by the channel count as a float).
  void append_packet(const float* data, std::size_t frames, unsigned channels, bool silent);

  // Exchanges the whole content for `block`'s (emptied) storage: no copy, and the capacity the
  // consumer keeps coming back lets the capture side append without allocating.
  void drain_into(std::vector<float>& block);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;  // guarded by mutex_
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace capture
