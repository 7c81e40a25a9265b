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

  // Says that the next packet comes from a new engine stream: the time between the old stream's
  // last sample and the new one's first is not in the samples.
  void mark_break();

  // Exchanges the whole content for `block`'s (emptied) storage: no copy, and the capacity the
  // consumer keeps coming back lets the capture side append without allocating. True when the
  // block holds the first packet after a break.
  bool drain_into(std::vector<float>& block);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;  // guarded by mutex_
  bool break_pending_ = false;  // guarded by mutex_: marked, no packet since
  bool resumed_ = false;        // guarded by mutex_: a packet after a break awaits the drain
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace capture
