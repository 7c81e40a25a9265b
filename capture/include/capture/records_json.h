#pragma once
// The endpoint records as JSON, written the same way wherever they leave the program: to a page
// as a command's answer and to the capture tool's output.
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/types.h"

namespace capture {

// Records keep their keys in this order: {"id", "name", "is_default"} and {"id", "peak"}.
[[nodiscard]] nlohmann::ordered_json targets_json(const std::vector<TapTarget>& targets);
[[nodiscard]] nlohmann::ordered_json levels_json(const std::vector<TapLevel>& levels);

// A meter reading as a JSON number: the double with the fewest digits that reads back as the
// same 32-bit float, so 0.1f is written 0.1 (the float widened as it is would be
// 0.10000000149011612).
[[nodiscard]] double peak_number(float peak);

}  // namespace capture
