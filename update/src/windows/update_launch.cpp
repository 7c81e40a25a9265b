// The updater's Windows side: the target name, the installer and its start. A verified installer
// is written into a private temporary directory (install_windows) and started through the system
// shell's "open" verb; the helper then ends with code 0 and the installer replaces it.
#include "update/windows_launch.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "base/win32_text.h"
#include "update/platform.h"
#include "update/texts.h"

namespace update {
namespace {

using base::win::to_utf8;
using base::win::to_wide;

class WindowsInstaller final : public PlatformInstaller {
 public:
  Result<After> install(const std::filesystem::path& package, std::string_view version) override {
    // The installer is taken out of the package (or is the package) in memory; the download
    // itself was streamed to the file.
    std::ifstream in(package, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
      return base::fail(std::string(text::kInstallFailed) + "cannot read the package");
    }
    WindowsInstallContext context;
    std::error_code ec;
    context.temp_parent = std::filesystem::temp_directory_path(ec);
    if (const wchar_t* root = _wgetenv(L"SYSTEMROOT")) context.system_root = to_utf8(root);
    context.helper_args = own_arguments();
    ShellExecuteLauncher launcher;
    if (auto done = install_windows(bytes, version, context, launcher); !done) {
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
  return base::fail(std::string(text::kInstallFailed) + "ShellExecuteW failed: " +
                    base::win::error_text(HRESULT_FROM_WIN32(GetLastError())));
}

std::string_view os_name() {
  return "windows";
}

std::shared_ptr<PlatformInstaller> make_platform_installer() {
  return std::make_shared<WindowsInstaller>();
}

}  // namespace update
