// The Windows platform pieces of the shell. The engine is the window host on the WebView2 runtime,
// found through WebView2Loader.dll beside the program, on a UI thread in a single-threaded COM
// apartment. When the runtime cannot be used the user is told in a message box (the program has
// no console) as well as through the returned error. The host is not joined to the portable core
// in this build yet: once the runtime is found, making the engine fails with a plain text, so
// building an application fails the way every failed start-up does. Restart, the tray and the
// main-thread hand-over are the platform's own.
#include <windows.h>

#include <mutex>
#include <vector>

#include "../core.h"
#include "../engine.h"
#include "base/win32_text.h"
#include "shell/main_thread.h"
#include "shell/win32.h"
#include "webview2_host.h"
#include "win32_tray.h"

namespace shell::engine {

namespace {

void tell_the_user(const std::string& text) {
  const std::wstring body = base::win::to_wide(text);
  MessageBoxW(nullptr, body.c_str(), L"Quorvane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

Result<std::unique_ptr<Engine>> make_engine(const Config&, EngineEvents&) {
  // The apartment stays for the life of the process: the UI thread is the web view's.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment))
    return base::fail("CoInitializeEx failed: " + base::win::error_text(apartment));
  auto loader = win32::WebView2Loader::load(win32::program_folder());
  if (!loader) {
    tell_the_user(loader.error());
    return std::unexpected(loader.error());
  }
  if (auto version = loader->browser_version(); !version) {
    tell_the_user(version.error());
    return std::unexpected(version.error());
  }
  return base::fail(std::string(win32::kNoWebViewHost));
}

}  // namespace shell::engine

namespace shell::detail {

Result<void> relaunch_process() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::fail("failed to restart: the program's file is unknown");
    if (n < path.size()) break;
    path.resize(path.size() * 2);
  }
  std::wstring command_line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.data(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return base::fail("failed to restart: CreateProcessW failed (error " +
                      std::to_string(GetLastError()) + ")");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::shared_ptr<TrayFacility> make_platform_tray(const AppInfo&) {
  auto tray = win32::Win32Tray::create();
  if (!tray) return nullptr;
  return std::shared_ptr<TrayFacility>(std::move(*tray));
}

}  // namespace shell::detail
