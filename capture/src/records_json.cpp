/*
 * Turns tap targets and peak levels into ordered JSON arrays, one object per entry in input order;
 * empty input gives an empty array.
 */
#include "capture/records_json.h"

#include <charconv>
#include <system_error>

namespace capture {

nlohmann::ordered_json targets_json(const std::vector<TapTarget>& targets) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : targets) {
    out.push_back({{"id", t.id}, {"name", t.name}, {"is_default", t.is_default}});
  }
  return out;
}

nlohmann::ordered_json levels_json(const std::vector<TapLevel>& levels) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : levels) out.push_back({{"id", l.id}, {"peak", peak_number(l.peak)}});
  return out;
}

double peak_number(float peak) {
  char text[64];
  // Shortest text that reads back as the same float, then parsed as a double: 0.1f becomes 0.1,
  // not 0.10000000149011612.
  const auto written = std::to_chars(text, text + sizeof text, peak);
  double number = peak;  // also what a reading without a text form (inf, nan) stays
  if (written.ec == std::errc()) std::from_chars(text, written.ptr, number);
  return number;
}

}  // namespace capture
