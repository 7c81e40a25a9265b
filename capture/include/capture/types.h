#pragma once
#include <string>

namespace capture {

// One active render endpoint, as listed to pages ("id", "name", "is_default", in this order).
struct TapTarget {
  std::string id;    // opaque, never empty, compared byte for byte
  std::string name;  // friendly name, "System output" when none is usable
  bool is_default = false;
  bool operator==(const TapTarget&) const = default;
};

// The highest meter reading of one endpoint during a probe ("id", "peak").
struct TapLevel {
  std::string id;
  float peak = 0.0f;
  bool operator==(const TapLevel&) const = default;
};

inline constexpr const char* kSystemOutput = "System output";

}  // namespace capture
