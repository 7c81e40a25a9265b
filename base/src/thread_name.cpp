/*
 * Passes the name to the platform's own call in the form it takes, UTF-16 or a terminated byte
 * string, and drops any failure.
 */
#include "base/thread_name.h"

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/win32_text.h"
#else
#include <pthread.h>
#endif

namespace base {

void name_this_thread(std::string_view name) {
#ifdef _WIN32
  // SetThreadDescription came with Windows 10 1607: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), win::to_wide(name).c_str());
#else
  // The copy adds the terminating NUL a view lacks; Linux refuses a longer name outright instead
  // of shortening it.
  const std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace base
