#pragma once
// Makes thread creation fail in a death-test child: leaves no room in the address space for a
// new thread's stack, while small allocations still find some. Root is subject to this too.
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace capture::testing {

#ifdef _WIN32
// Windows has no address-space cap for a process; reserving the whole address space instead
// stalls wine. The cases that need this are skipped there (kAddressSpaceLimitUsable).
inline bool leave_no_room_for_threads() {
  return false;
}
#else
// Caps the address space just above what the process maps now.
inline bool leave_no_room_for_threads() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t limit = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2ul << 20);
  const rlimit r{limit, limit};
  return setrlimit(RLIMIT_AS, &r) == 0;
}
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
// Sanitizers reserve terabytes; Windows has no cap (above).
inline constexpr bool kAddressSpaceLimitUsable = false;
#else
inline constexpr bool kAddressSpaceLimitUsable = true;
#endif

}  // namespace capture::testing
