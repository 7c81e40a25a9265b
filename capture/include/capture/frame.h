#pragma once
// The frame path from captured float samples to what a page receives: 16 kHz mono signed 16-bit
// samples, each frame a JSON array of their little-endian bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "capture/resample.h"
#include "capture/sample_buffer.h"

namespace capture {

inline constexpr double kFrameRate = 16000.0;
inline constexpr std::chrono::milliseconds kFramePeriod{100};

// Converts drained blocks of one stream to 16 kHz 16-bit samples. The converter state carries
// over between blocks; both work blocks keep their storage.
class FrameConverter {
 public:
  explicit FrameConverter(double source_rate) : resampler_(source_rate, kFrameRate) {}

  // The 16-bit samples for `block`, valid until the next call; empty when the block yields
  // no sample (nothing drained, or a single sample the converter holds until the next block).
  std::span<const std::int16_t> convert(std::span<const float> block);

  const LinearResampler& resampler() const { return resampler_; }

 private:
  LinearResampler resampler_;
  std::vector<float> converted_;
  std::vector<std::int16_t> pcm_;
};

// How long the capture may deliver nothing before the time is counted as a gap: longer than any
// pause between an engine's ordinary batches and a frame cycle, shorter than a device switch.
inline constexpr std::chrono::milliseconds kGapThreshold{250};

// Keeps a stream's sample count on the wall clock through real gaps (an endpoint that delivers
// no packets while nothing plays, a device being switched or gone, a server reconnecting):
// once nothing has arrived for longer than the threshold, each cycle is given the zeros that
// bring the stream's lag behind the wall clock back to what it was while audio flowed. A break
// the capture reports (its engine stream replaced) is a real gap however short: the new
// stream's first audio gets the zeros for the time between the two streams. The lag
// of ordinary flow (latency, batches, the device clock's drift from the wall clock) is tracked,
// never padded; captured samples are never dropped or repeated.
class GapFiller {
 public:
  using Clock = std::chrono::steady_clock;

  GapFiller(double source_rate, Clock::time_point start,
            std::chrono::milliseconds threshold = kGapThreshold);

  // For one cycle at `now` that drained `drained` samples (the first after a break when
  // `after_break`): how many zero samples go before them.
  std::size_t zeros_before(std::size_t drained, Clock::time_point now, bool after_break = false);

 private:
  double expected(Clock::time_point now) const;

  double rate_;
  Clock::time_point start_;
  std::chrono::milliseconds threshold_;
  Clock::time_point last_data_;
  double produced_ = 0.0;  // samples handed on so far, zeros included
  double baseline_ = 0.0;  // the lag (in samples) while audio flows
  bool flowed_ = false;    // whether any audio arrived yet
};

// The frame message for `samples`: "[lo,hi,lo,hi,...]" with no spaces, element 2k the low byte
// and 2k+1 the high byte of sample k. Built from a table of the 256 byte texts.
std::string encode_frame(std::span<const std::int16_t> samples);

// The frame cycle shared by every consumer of a capture: sleep `period`, read the stop request
// (kept as the final-cycle mark), drain the whole buffer, put the zeros of a real gap or a break
// before it (GapFiller), convert, and hand a non-empty result to `on_frame`; end after the cycle in
// which the stop request was seen. So once a stop is requested there is exactly one more drain.
void run_frame_cycles(const std::function<bool()>& stop_requested, SampleBuffer& buffer,
                      double source_rate,
                      const std::function<void(std::span<const std::int16_t>)>& on_frame,
                      std::chrono::milliseconds period = kFramePeriod);

}  // namespace capture
