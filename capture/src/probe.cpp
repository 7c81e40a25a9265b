/*
 * Limits probe requests to the accepted lengths and runs the backend's blocking catalogue and
 * meter calls through `run_on_worker`, so the caller waits while a fresh thread does the work.
 */
#include "capture/probe.h"

#include <algorithm>

#include "capture/worker.h"

namespace capture {

std::chrono::milliseconds probe_length(std::optional<std::uint64_t> dur_ms) {
  if (!dur_ms) return kDefaultProbeLength;
  const auto min = static_cast<std::uint64_t>(kMinProbeLength.count());
  const auto max = static_cast<std::uint64_t>(kMaxProbeLength.count());
  // Clamped while still unsigned, so a huge request becomes 5000 before the signed millisecond
  // count could overflow.
  return std::chrono::milliseconds(std::clamp(*dur_ms, min, max));
}

int probe_sweeps(std::chrono::milliseconds length) {
  const auto sweeps = length / kProbeSweepPeriod;
  // 120 ms gives 120 / 50 = 2 sweeps; 30 ms gives 0, raised to 1.
  return static_cast<int>(std::clamp<std::int64_t>(sweeps, 1, 1 << 30));
}

std::vector<TapTarget> list_endpoints(Backend& backend) {
  return run_on_worker([&backend] { return backend.list_endpoints(); });
}

std::vector<TapTarget> list_endpoints() {
  return list_endpoints(system_backend());
}

std::vector<TapLevel> probe_levels(Backend& backend, std::chrono::milliseconds length) {
  const auto clamped = std::clamp(length, kMinProbeLength, kMaxProbeLength);
  return run_on_worker([&backend, clamped] { return backend.probe_levels(clamped); });
}

std::vector<TapLevel> probe_levels(std::chrono::milliseconds length) {
  return probe_levels(system_backend(), length);
}

}  // namespace capture
