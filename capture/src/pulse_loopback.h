#pragma once
// The PulseAudio backend of the capture library. Also serves PipeWire through its PulseAudio
// server. Private to the capture library; the integration tests and benchmarks reach it here to
// tune the handshake bound and the record fragment.
#include <chrono>
#include <string>
#include <string_view>

#include "capture/backend.h"

namespace capture::pulse {

// Texts of start failures. A failed libpulse call reads "<call> failed: <pa_strerror text>".
inline constexpr std::string_view kMainloopNew = "pa_mainloop_new";
inline constexpr std::string_view kContextNew = "pa_context_new";
inline constexpr std::string_view kContextConnect = "pa_context_connect";
inline constexpr std::string_view kGetSinkInfoList = "pa_context_get_sink_info_list";
inline constexpr std::string_view kStreamNew = "pa_stream_new";
inline constexpr std::string_view kStreamConnectRecord = "pa_stream_connect_record";
inline constexpr std::string_view kFailedSuffix = " failed: ";
// When no sink can be chosen (the server has none, or names no default); followed by the
// server's text for the condition.
inline constexpr std::string_view kNoMatchingEndpoint = "no matching render endpoint: ";
// A sink whose sample spec cannot be recorded: "unexpected mix format: 0 ch, 48000 Hz".
inline constexpr std::string_view kUnexpectedFormat = "unexpected mix format: ";

// "<call> failed: <server's text for `error`>" (`error` is a PA_ERR_* code).
std::string failure_text(std::string_view call, int error);

struct Options {
  // Upper bound on the start handshake (connect, sink lookup, stream ready) of a capture, probe
  // or catalogue. A local server answers within milliseconds; the bound only keeps a server that
  // accepts the connection and then never answers from holding the caller forever. Exceeding it
  // fails like the step that waited, with the server's "Timeout" text.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Fragment asked of the monitor record stream: how much audio the server collects before it
  // hands a batch over. It bounds the capture's latency; smaller keeps the server (and this
  // capture) waking more often for the whole tap. Measured with bench/pulse/pulse_latency
  // (bench/README.md, "What a tap costs"): play -> frame p95 and the whole tap's CPU (the
  // server's extra and the capture's own) go from 101 ms / 1.9 % of a core at 25 ms to
  // 137 ms / 0.5 % at 100 ms; larger fragments save nothing more and leave less room for the
  // page's delivery under the 250 ms a page may wait for its audio.
  std::chrono::milliseconds fragment{100};
  // Whether the record stream asks the server to run the sink at the fragment's latency
  // (PA_STREAM_ADJUST_LATENCY); without it the fragment only sizes the batches.
  bool adjust_latency = true;
  // Rate of the peak-detecting meter streams of the probe: one reading per 1/rate seconds.
  unsigned meter_rate = 40;
  // How long a probe waits for the meters of playing sinks to deliver before its span starts
  // (they do within tens of milliseconds; PipeWire links them later on a busy machine), and
  // after how long it opens a meter that has not delivered again.
  std::chrono::milliseconds meter_start_timeout{600};
  std::chrono::milliseconds meter_reopen_after{300};
};

class PulseBackend final : public Backend {
 public:
  explicit PulseBackend(Options options = {}) : options_(options) {}

  std::vector<TapTarget> list_endpoints() override;
  std::vector<TapLevel> probe_levels(std::chrono::milliseconds length) override;
  Result<std::unique_ptr<CaptureStream>> open_loopback(
      const std::optional<std::string>& target) override;
  // The connection failure when no sound server can be reached (for tools; the catalogue and
  // the probe themselves are simply empty then).
  std::optional<std::string> unavailable() const override;

 private:
  Options options_;
};

}  // namespace capture::pulse
