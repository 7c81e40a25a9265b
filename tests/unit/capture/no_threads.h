#pragma once
// Makes thread creation fail in a death-test child: leaves no room in the address space for a
// new thread's stack, while small allocations still find some. Root is subject to this too.
#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace capture::testing {

#ifdef _WIN32
// Reserves every free block of the address space, the largest first, then gives back the last
// few small ones (less than 1 MiB each) for the heap. A thread stack (a 2 MiB reservation by
// default) no longer fits anywhere.
inline bool leave_no_room_for_threads() {
  std::vector<void*> small;
  small.reserve(4096);
  bool any = false;
  for (SIZE_T size = SIZE_T{1} << 46; size >= 64 * 1024; size /= 2) {
    while (void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) {
      any = true;
      if (size < (SIZE_T{1} << 20) && small.size() < small.capacity()) small.push_back(block);
    }
  }
  for (std::size_t i = 0; i < small.size() && i < 64; ++i) {
    VirtualFree(small[small.size() - 1 - i], 0, MEM_RELEASE);
  }
  return any;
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimitUsable = false;  // sanitizers reserve terabytes
#else
inline constexpr bool kAddressSpaceLimitUsable = true;
#endif

}  // namespace capture::testing
