#pragma once
// Installing an update on Windows, as portable logic: recognising a ZIP archive, taking the
// installer out of it, writing it into a private temporary directory and building the command
// that starts it. Starting it is the platform's: an InstallerLauncher.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace update {

using base::Result;

// "PK" followed by the two bytes of a local, central or end-of-archive record.
[[nodiscard]] bool is_zip(std::span<const std::uint8_t> bytes);

struct InstallerFile {
  std::string name;  // a plain file name ("app-setup.exe"), never a path
  std::vector<std::uint8_t> data;
};

// The first ".exe" or ".msi" file of the archive, named by its base name. An archive holding
// an absolute path or a ".." component anywhere is refused whole.
[[nodiscard]] Result<InstallerFile> installer_from_zip(std::span<const std::uint8_t> archive);

// The product version in a Windows program's version resource (VS_FIXEDFILEINFO), as its four
// numbers; none when the bytes are no PE image or it has no version resource.
[[nodiscard]] std::optional<std::array<std::uint16_t, 4>> pe_product_version(
    std::span<const std::uint8_t> image);

// Whether an installer may be started for the offered version: one without a version resource
// may; one with a resource must name the offered major, minor and patch.
[[nodiscard]] Result<void> check_installer_version(std::span<const std::uint8_t> image,
                                                   std::string_view offered);

enum class InstallerKind { kNsis, kMsi };
enum class InstallMode { kPassive, kQuiet, kBasicUi };

// One argument quoted for a Windows command line, so that the receiving program's standard
// parsing (CommandLineToArgvW, the C runtime) gives it back unchanged.
[[nodiscard]] std::string quote_windows_arg(std::string_view arg);

// What the system shell's "open" verb is given.
struct LaunchSpec {
  std::string file;                // the program to start
  std::vector<std::string> args;   // its arguments, each already in command-line form
  std::string parameters() const;  // `args` joined by spaces
};

// The installer itself with the mode switches, "/UPDATE", "/ARGS" and the helper's own
// arguments.
[[nodiscard]] LaunchSpec nsis_command(const std::filesystem::path& installer, InstallMode mode,
                                      const std::vector<std::string>& helper_args);

// %SYSTEMROOT%\System32\msiexec.exe with "/i", the package, the mode switch, "/promptrestart",
// "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="<the helper's arguments>".
[[nodiscard]] LaunchSpec msi_command(std::string_view system_root, const std::filesystem::path& msi,
                                     InstallMode mode, const std::vector<std::string>& helper_args);

// The platform's way of starting an installer (ShellExecuteW "open", normal window).
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  [[nodiscard]] virtual Result<void> launch(const LaunchSpec& spec) = 0;
};

struct WindowsInstallContext {
  std::filesystem::path temp_parent;     // the user's temporary directory
  std::string system_root;               // %SYSTEMROOT%
  std::vector<std::string> helper_args;  // the arguments the helper was started with
  InstallMode mode = InstallMode::kPassive;
};

// Everything of the install but ending the process: on success the installer has been started
// and the caller exits with code 0. On failure nothing was started and the temporary directory
// is gone.
[[nodiscard]] Result<void> install_windows(std::span<const std::uint8_t> bytes,
                                           std::string_view offered_version,
                                           const WindowsInstallContext& context,
                                           InstallerLauncher& launcher);

}  // namespace update
