// The updater's Windows side: the target name, the installer and its start. A verified installer
// is written into a private temporary directory (install_windows) and started through the system
// shell's "open" verb; the helper then ends with code 0 and the installer replaces it.
#include "windows/update_launch.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <system_error>

#include "update/platform.h"
#include "update/texts.h"

namespace update {
namespace {

std::string system_text(DWORD code) {
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(raw, &LocalFree);
  std::wstring_view message =
      length > 0 && raw ? std::wstring_view(raw, length) : std::wstring_view();
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.remove_suffix(1);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(HRESULT_FROM_WIN32(code)));
  return message.empty() ? std::string(hex) : to_utf8(message) + " (" + hex + ")";
}

class WindowsInstaller final : public PlatformInstaller {
 public:
  Result<After> install(std::span<const std::uint8_t> bytes) override {
    WindowsInstallContext context;
    std::error_code ec;
    context.temp_parent = std::filesystem::temp_directory_path(ec);
    if (const wchar_t* root = _wgetenv(L"SYSTEMROOT")) context.system_root = to_utf8(root);
    context.helper_args = own_arguments();
    ShellExecuteLauncher launcher;
    if (auto done = install_windows(bytes, context, launcher); !done) {
      return std::unexpected(done.error());
    }
    return After::kExit;
  }
};

}  // namespace

std::vector<std::string> own_arguments() {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(GetCommandLineW(), &count),
                                                     &LocalFree);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(argv.get()[i]));
  return args;
}

Result<void> ShellExecuteLauncher::launch(const LaunchSpec& spec) {
  const std::wstring file = to_wide(spec.file);
  const std::wstring parameters = to_wide(spec.parameters());
  // Values above 32 mean the program was started; the rest are failures with the reason in
  // GetLastError.
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
  if (started > 32) return {};
  return base::fail(std::string(text::kInstallFailed) +
                       "ShellExecuteW failed: " + system_text(GetLastError()));
}

std::string_view os_name() {
  return "windows";
}

std::shared_ptr<PlatformInstaller> make_platform_installer() {
  return std::make_shared<WindowsInstaller>();
}

}  // namespace update
