#pragma once
// An installer launcher that starts nothing: it records what it was asked to start and whether
// that file existed at that moment, and fails when told to.
#include <filesystem>
#include <vector>

#include "update/windows_install.h"

namespace qvtest {

class FakeLauncher : public update::InstallerLauncher {
 public:
  update::Result<void> launch(const update::LaunchSpec& spec) override {
    launched.push_back(spec);
    // What a real launcher would start must exist at that moment.
    installer_existed =
        std::filesystem::exists(spec.file) || (spec.args.size() > 1 && spec.args[0] == "/i");
    if (fail) return base::fail("ShellExecuteW failed: denied (0x80070005)");
    return {};
  }
  std::vector<update::LaunchSpec> launched;
  bool installer_existed = false;
  bool fail = false;
};

}  // namespace qvtest
