// Cost of one 100 ms frame on the pump's path: resample to 16 kHz, pcm16, encode as the frame
// message. Beside it, the same message built with a general JSON library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/frame.h"

namespace {

// A tenth of a second of a sine at `rate`, 4800 samples for 48000, with peaks of 0.6 that stay
// inside the -1 to 1 range.
std::vector<float> block_of(double rate) {
  std::vector<float> block(static_cast<std::size_t>(rate / 10));
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.6f * std::sin(static_cast<float>(i) * 0.031f);
  }
  return block;
}

// The block and the converter are made before the timed loop, so their setup is not counted and
// one converter serves all iterations.
void BM_FrameOurs(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto block = block_of(rate);
  capture::FrameConverter converter(rate);
  for (auto _ : state) {
    auto message = capture::encode_frame(converter.convert(block));
    benchmark::DoNotOptimize(message);
  }
  state.SetLabel("resample + pcm16 + table encoder");
}

// Runs the same conversion as BM_FrameOurs, so the difference between the two lies in building the
// message, the byte split included.
void BM_FrameGeneralJson(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto block = block_of(rate);
  capture::FrameConverter converter(rate);
  for (auto _ : state) {
    const auto pcm = converter.convert(block);
    std::vector<std::uint8_t> bytes(pcm.size() * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      // Low byte first: -12345 becomes 0xCFC7 and is stored as 199, 207.
      const auto u = static_cast<std::uint16_t>(pcm[i]);
      bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    // A vector of bytes becomes a JSON array of numbers here, not a string.
    auto message = nlohmann::json(bytes).dump();
    benchmark::DoNotOptimize(message);
  }
  state.SetLabel("resample + pcm16 + nlohmann::json");
}

void BM_ConvertOnly(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto block = block_of(rate);
  capture::FrameConverter converter(rate);
  for (auto _ : state) benchmark::DoNotOptimize(converter.convert(block).data());
}

void BM_Pcm16Only(benchmark::State& state) {
  const auto block = block_of(16000.0);
  // Kept outside the loop so that its storage can be reused from one iteration to the next.
  std::vector<std::int16_t> pcm;
  for (auto _ : state) {
    capture::to_pcm16(block, pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
}

void BM_EncodeOnly(benchmark::State& state) {
  // 1600 samples are 100 ms at 16 kHz, the frame length the other benchmarks work on.
  const std::vector<std::int16_t> pcm(1600, -12345);
  for (auto _ : state) {
    auto message = capture::encode_frame(pcm);
    benchmark::DoNotOptimize(message);
  }
}

}  // namespace

// The argument arrives as state.range(0), the input rate: 48000 is exactly three times 16000,
// while 44100 is not a whole multiple.
BENCHMARK(BM_FrameOurs)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameGeneralJson)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertOnly)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pcm16Only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
