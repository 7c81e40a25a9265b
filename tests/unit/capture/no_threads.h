#pragma once
// Makes thread creation fail in a death-test child: caps the address space just above what the
// process maps now, so no new thread stack (8 MiB) fits. Root is subject to this limit too.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace capture::testing {

inline bool leave_no_room_for_threads() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t limit = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2ul << 20);
  const rlimit r{limit, limit};
  return setrlimit(RLIMIT_AS, &r) == 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimitUsable = false;  // sanitizers reserve terabytes
#else
inline constexpr bool kAddressSpaceLimitUsable = true;
#endif

}  // namespace capture::testing
