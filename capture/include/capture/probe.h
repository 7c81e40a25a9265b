#pragma once
// The endpoint catalogue and the level probe, each run on a worker thread of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/backend.h"
#include "capture/types.h"

namespace capture {

inline constexpr std::chrono::milliseconds kDefaultProbeLength{1000};
inline constexpr std::chrono::milliseconds kMinProbeLength{100};
inline constexpr std::chrono::milliseconds kMaxProbeLength{5000};
inline constexpr std::chrono::milliseconds kProbeSweepPeriod{50};

// The probe length a request asks for: absent gives 1000 ms, up to 100 gives 100 ms, 5000 or
// more gives 5000 ms, anything between is taken as it is.
std::chrono::milliseconds probe_length(std::optional<std::uint64_t> dur_ms);

// Meter sweeps in a probe of `length`: one every 50 ms, rounded down, at least one.
int probe_sweeps(std::chrono::milliseconds length);

// The backend's catalogue, read on a worker thread; empty when that thread faults.
std::vector<TapTarget> list_endpoints(Backend& backend);
std::vector<TapTarget> list_endpoints();  // system backend

// The backend's peak readings over `length` (clamped to 100..5000 ms), read on a worker thread;
// empty when that thread faults.
std::vector<TapLevel> probe_levels(Backend& backend, std::chrono::milliseconds length);
std::vector<TapLevel> probe_levels(std::chrono::milliseconds length);  // system backend

}  // namespace capture
