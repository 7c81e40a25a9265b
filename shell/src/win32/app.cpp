// The Windows application: the UI thread in a single-threaded COM apartment, the web view runtime
// found through WebView2Loader.dll beside the program. When the runtime cannot be used the user
// is told in a message box (the program has no console) as well as through the returned error.
#include <windows.h>

#include "backend.h"
#include "shell/win32.h"
#include "webview2_host.h"

namespace shell::detail {
namespace {

void tell_the_user(const std::string& text) {
  const std::wstring body = win32::to_wide(text);
  MessageBoxW(nullptr, body.c_str(), L"Quorvane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

Result<std::unique_ptr<App>> build_app(Builder::Parts, Config) {
  // The apartment stays for the life of the process: the UI thread is the web view's.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment))
    return capture::fail("CoInitializeEx failed: " + win32::hresult_text(apartment));
  auto loader = win32::WebView2Loader::load(win32::program_folder());
  if (!loader) {
    tell_the_user(loader.error());
    return std::unexpected(loader.error());
  }
  if (auto version = loader->browser_version(); !version) {
    tell_the_user(version.error());
    return std::unexpected(version.error());
  }
  return capture::fail(std::string(win32::kNoWebViewHost));
}

}  // namespace shell::detail
