// The WASAPI backend on wine's real Core Audio, which plays into the test environment's
// PulseAudio daemon (null sinks "Speakers", the default, and "Headset"). Wine offers render
// endpoints, their identifiers, names and defaults and the float mix format, but no loopback
// capture client and no peak meters: the catalogue is checked whole, the capture start and the
// probe for how they meet those gaps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "../../unit/wasapi/fake_com.h"
#include "base/win32_text.h"
#include "capture/loopback.h"
#include "capture/probe.h"
#include "wasapi_loopback.h"

namespace {

using namespace std::chrono_literals;
using capture::wasapi::Hooks;
using capture::wasapi::WasapiBackend;

TEST(WineWasapi, CatalogueListsTheSinksWithOneDefault) {
  WasapiBackend backend;  // the real calls, friendly-name conversion included
  const auto targets = capture::list_endpoints(backend);
  ASSERT_FALSE(targets.empty());
  int speakers = 0, headset = 0, defaults = 0;
  for (const auto& t : targets) {
    EXPECT_FALSE(t.id.empty());
    speakers += t.name == "Speakers";
    headset += t.name == "Headset";
    defaults += t.is_default;
  }
  EXPECT_EQ(speakers, 1);
  EXPECT_EQ(headset, 1);
  EXPECT_EQ(defaults, 1);
}

TEST(WineWasapi, CaptureStartFailsWhereWineHasNoLoopback) {
  // The program's own backend, as the remote tap uses it.
  auto buffer = std::make_shared<capture::SampleBuffer>();
  for (const auto& target : {std::optional<std::string>{}, std::optional<std::string>{"{none}"}}) {
    auto started = capture::LoopbackCapture::start(capture::system_backend(), target, buffer);
    ASSERT_FALSE(started.has_value());
    // Wine has no system text for AUDCLNT_E_WRONG_ENDPOINT_TYPE: the code alone.
    EXPECT_EQ(started.error(), "GetService(IAudioCaptureClient) failed: 0x88890003");
    EXPECT_EQ(started.error(), std::string("GetService(IAudioCaptureClient) failed: ") +
                                   base::win::error_text(static_cast<HRESULT>(0x88890003)));
  }
  EXPECT_EQ(buffer->size(), 0u);
}

TEST(WineWasapi, ProbeWithoutMetersIsEmptyAfterTheProbeLength) {
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(capture::probe_levels(capture::system_backend(), 100ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
}

}  // namespace
