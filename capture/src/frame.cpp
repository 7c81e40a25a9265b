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
  std::vector<float> drained;
  for (;;) {
    std::this_thread::sleep_for(period);
    // Read before the drain: a stop always gets one more drain, carrying what was captured
    // up to that moment.
    const bool final_cycle = stop_requested();
    buffer.drain_into(drained);
    if (!drained.empty()) {
      const auto pcm = converter.convert(drained);
      if (!pcm.empty()) on_frame(pcm);
    }
    if (final_cycle) return;
  }
}

}  // namespace capture
