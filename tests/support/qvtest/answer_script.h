#pragma once
// Reads back the script the program runs in a page to settle a call posted as a web message
// (shell/src/protocol.h, answer_script).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvtest {

// {resolved, value} when `script` settles call `id` of the document `token`; null otherwise.
inline nlohmann::json read_answer(std::string_view script, std::string_view token,
                                  std::uint64_t id) {
  const std::string key = ".__answer(\"" + std::string(token) + "\"," + std::to_string(id) + ",";
  const auto at = script.find(key);
  if (at == std::string_view::npos || !script.ends_with(')')) return nullptr;
  std::string_view rest = script.substr(at + key.size());
  rest.remove_suffix(1);
  const bool resolved = rest.starts_with("true,");
  if (!resolved && !rest.starts_with("false,")) return nullptr;
  rest.remove_prefix(resolved ? 5 : 6);
  return {{"resolved", resolved}, {"value", nlohmann::json::parse(rest, nullptr, false)}};
}

}  // namespace qvtest
