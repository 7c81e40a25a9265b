#pragma once
// Names the calling thread for debuggers, profilers and /proc: the capture and frame pump
// threads of a tap are told apart from the web engine's by their names.
#include <string_view>

namespace base {

// Thread names the tap's threads carry (at most 15 bytes: Linux keeps no more).
inline constexpr std::string_view kCaptureThreadName = "qv-capture";
inline constexpr std::string_view kPumpThreadName = "qv-frame-pump";

// Best effort: a system that cannot name threads leaves the name as it was.
void name_this_thread(std::string_view name);

}  // namespace base
