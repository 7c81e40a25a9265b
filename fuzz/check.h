#pragma once
// What every fuzz target shares: a property check that stops the run with a report (libFuzzer
// keeps the input that broke it), and the input as text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// A broken property is a finding like a crash: print it and abort so the input is kept.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The part of `input` before the first `separator`, and the rest after it (empty when absent).
inline std::string_view take_until(std::string_view& input, char separator) {
  const auto at = input.find(separator);
  const std::string_view head = input.substr(0, at);
  input = at == std::string_view::npos ? std::string_view() : input.substr(at + 1);
  return head;
}

}  // namespace fuzz
