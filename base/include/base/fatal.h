#pragma once
#include <string_view>

namespace base {

inline constexpr int kFatalExitCode = 101;

// Writes `message` and a line end to standard error and ends the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
