#include "capture/frame.h"

#include <array>
#include <cstring>
#include <thread>

namespace capture {
namespace {

// The decimal text of each byte value followed by a comma, padded to four bytes so that every
// entry is copied with one fixed-size store; `length` says how many of them count.
struct ByteText {
  std::array<char, 4> text{};
  std::uint8_t length = 0;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int v = 0; v < 256; ++v) {
    ByteText& e = table[static_cast<std::size_t>(v)];
    std::size_t n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    e.length = static_cast<std::uint8_t>(n);
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

}  // namespace

GapFiller::GapFiller(double source_rate, Clock::time_point start,
                     std::chrono::milliseconds threshold)
    : rate_(source_rate > 0.0 ? source_rate : kFrameRate),
      start_(start),
      threshold_(threshold),
      last_data_(start) {}

double GapFiller::expected(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count() * rate_;
}

std::size_t GapFiller::zeros_before(std::size_t drained, Clock::time_point now, bool after_break) {
  std::size_t zeros = 0;
  if (now - last_data_ > threshold_ || (after_break && flowed_)) {
    // A real gap: stand in for the time that went by without audio, up to the flow's own lag.
    // Audio that arrives in this cycle covers the latest part of that time.
    const double missing = expected(now) - produced_ - static_cast<double>(drained) - baseline_;
    if (missing >= 1.0) zeros = static_cast<std::size_t>(missing);
  }
  produced_ += static_cast<double>(zeros);
  if (drained > 0) {
    produced_ += static_cast<double>(drained);
    last_data_ = now;
    // The lag follows the flow slowly (time constant about ten cycles), enough for clock drift
    // and a new device's latency, while one large or late batch moves it only a little.
    const double lag = expected(now) - produced_;
    baseline_ = flowed_ ? baseline_ + (lag - baseline_) * 0.1 : lag;
    flowed_ = true;
  }
  return zeros;
}

std::span<const std::int16_t> FrameConverter::convert(std::span<const float> block) {
  converted_.clear();
  resampler_.process(block, converted_);
  if (converted_.empty()) return {};
  to_pcm16(converted_, pcm_);
  return pcm_;
}

std::string encode_frame(std::span<const std::int16_t> samples) {
  if (samples.empty()) return "[]";
  // "[" + at most "255," per byte; the last comma becomes "]". One spare entry's width lets
  // every copy write its full four bytes.
  const std::size_t bound = 1 + samples.size() * 2 * 4 + 4;
  std::string out;
  out.resize_and_overwrite(bound, [samples](char* p, std::size_t) {
    char* w = p;
    *w++ = '[';
    for (const std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      const ByteText& lo = kByteTexts[u & 0xFFu];
      std::memcpy(w, lo.text.data(), 4);
      w += lo.length;
      const ByteText& hi = kByteTexts[u >> 8];
      std::memcpy(w, hi.text.data(), 4);
      w += hi.length;
    }
    w[-1] = ']';
    return static_cast<std::size_t>(w - p);
  });
  return out;
}

void run_frame_cycles(const std::function<bool()>& stop_requested, SampleBuffer& buffer,
                      double source_rate,
                      const std::function<void(std::span<const std::int16_t>)>& on_frame,
                      std::chrono::milliseconds period) {
  FrameConverter converter(source_rate);
  GapFiller gaps(source_rate, GapFiller::Clock::now());
  std::vector<float> drained;
  for (;;) {
    std::this_thread::sleep_for(period);
    // Read before the drain: a stop always gets one more drain, carrying what was captured
    // up to that moment.
    const bool final_cycle = stop_requested();
    const bool after_break = buffer.drain_into(drained);
    if (const std::size_t zeros =
            gaps.zeros_before(drained.size(), GapFiller::Clock::now(), after_break))
      drained.insert(drained.begin(), zeros, 0.0f);
    if (!drained.empty()) {
      const auto pcm = converter.convert(drained);
      if (!pcm.empty()) on_frame(pcm);
    }
    if (final_cycle) return;
  }
}

}  // namespace capture
