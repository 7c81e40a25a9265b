// The capture loop of the WASAPI backend on real audio. Wine has no loopback, so the test
// swaps in the capture side: wine's capture endpoint "Monitor of Speakers" (PulseAudio's monitor
// of the default sink), opened without the loopback flag, while with_tone.sh plays a 440 Hz
// sine of amplitude 0.5 into the sink. Everything else (endpoint selection by id, mix format,
// polling, down-mix, stop) is the program's own path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "../../unit/wasapi/fake_com.h"
#include "capture/loopback.h"
#include "capture/probe.h"
#include "wasapi_loopback.h"

namespace {

using namespace std::chrono_literals;

TEST(WineWasapiLoop, CapturesTheToneFromTheMonitorEndpoint) {
  capture::wasapi::Hooks hooks;
  hooks.flow = eCapture;
  hooks.stream_flags = 0;
  capture::wasapi::WasapiBackend backend(hooks);

  std::optional<std::string> monitor;
  for (const auto& t : capture::list_endpoints(backend)) {
    if (t.name == "Monitor of Speakers") monitor = t.id;
  }
  ASSERT_TRUE(monitor.has_value()) << "wine shows no monitor of the Speakers sink";

  auto buffer = std::make_shared<capture::SampleBuffer>();
  auto started = capture::LoopbackCapture::start(backend, monitor, buffer);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_GT(started->sample_rate(), 0.0);

  // Half a second of tone, within ten seconds (an idle sink may start late).
  std::vector<float> samples, block;
  float peak = 0.0f;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (samples.size() < started->sample_rate() / 2 || peak < 0.25f)) {
    std::this_thread::sleep_for(50ms);
    buffer->drain_into(block);
    samples.insert(samples.end(), block.begin(), block.end());
    for (float v : block) peak = std::max(peak, std::fabs(v));
  }
  started->stop();
  EXPECT_GE(samples.size(), static_cast<std::size_t>(started->sample_rate() / 2));
  // Both channels carry the same sine: their mean is the sine itself.
  EXPECT_GT(peak, 0.4f);
  EXPECT_LT(peak, 0.6f);

  // After stop nothing more arrives.
  const std::size_t left = buffer->size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(buffer->size(), left);
}

}  // namespace
