// The process entry on Windows. The shell finds the web view runtime through the loader beside
// the program; until the window host on it is assembled (shell/src/win32/app.cpp), the
// application cannot be built and start-up ends the way every failed start-up does, with exit
// code 101.
#include "run.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <string>

#include "capture/fatal.h"
#include "shell/win32.h"

namespace quorvane {

std::optional<std::filesystem::path> application_data_dir() {
  PWSTR raw = nullptr;
  const HRESULT status =
      SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  if (FAILED(status) || raw == nullptr || raw[0] == L'\0') return std::nullopt;
  return std::filesystem::path(raw) / L"com.quorvane.desktop";
}

Result<std::unique_ptr<shell::App>> build_application(RunOptions) {
  // The assembly itself (facilities, states, dispatcher, setup hook, context) joins this file
  // with the window host. The shell already finds the web view runtime (and tells the user when
  // it is missing) before it reports that the window host is not there yet.
  shell::Config config;
  config.info.name = "Quorvane";
  config.info.identifier = "com.quorvane.desktop";
  return shell::Builder().build(std::move(config));
}

int run() {
  auto app = build_application();
  capture::fatal("error while running Quorvane desktop: " + app.error());
}

}  // namespace quorvane
