// The Windows platform pieces of the shell besides its engine (webview2_engine.cpp): restarting
// the program and the tray.
#include <windows.h>

#include <vector>

#include "../core.h"
#include "shell/main_thread.h"
#include "win32_tray.h"

namespace shell::detail {

Result<void> relaunch_process() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // 1040...) until the path and its terminator fit.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::fail("failed to restart: the program's file is unknown");
    if (n < path.size()) break;
    path.resize(path.size() * 2);
  }
  // The new process gets the same arguments. They are copied because CreateProcessW may write into
  // the command line it is given.
  std::wstring command_line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.data(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return base::fail("failed to restart: CreateProcessW failed (error " +
                      std::to_string(GetLastError()) + ")");
  }
  // Closing the handles does not end the new process; it only stops this one from holding
  // references to it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::shared_ptr<TrayFacility> make_platform_tray(const AppInfo&) {
  auto tray = win32::Win32Tray::create();
  // A tray that could not be created becomes a null pointer, and its error is dropped here.
  if (!tray) return nullptr;
  return std::shared_ptr<TrayFacility>(std::move(*tray));
}

}  // namespace shell::detail
