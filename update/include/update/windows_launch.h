#pragma once
// Starting a downloaded installer on Windows.
#include <string>
#include <string_view>
#include <vector>

#include "update/windows_install.h"

namespace update {

// Starts `spec.file` with `spec.parameters()` through the system shell's "open" verb with a
// normal window (ShellExecuteW, SW_SHOWNORMAL), and does not wait for it. The texts are taken
// as UTF-8. A refusal reads "the update could not be installed: ShellExecuteW failed: <system
// message> (0xXXXXXXXX)".
class ShellExecuteLauncher final : public InstallerLauncher {
 public:
  [[nodiscard]] Result<void> launch(const LaunchSpec& spec) override;
};

// The arguments this process was started with, without the program itself, in UTF-8.
[[nodiscard]] std::vector<std::string> own_arguments();

}  // namespace update
