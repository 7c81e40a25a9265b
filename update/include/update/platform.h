#pragma once
// What each platform supplies to the updater (src/linux/update_*.cpp, src/windows/update_*.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/result.h"

namespace update {

using base::Result;

// Installs a verified package; runs on a worker thread.
class PlatformInstaller {
 public:
  // What the helper does once the installer has done its part.
  enum class After {
    kRestart,  // start the new version in place of this process
    kExit,     // end with code 0; the started installer replaces the program
  };
  virtual ~PlatformInstaller() = default;
  // `package` is the downloaded file in its private folder; `version` is the version the
  // service offered it as. A package that names another version of its own is refused.
  [[nodiscard]] virtual Result<After> install(const std::filesystem::path& package,
                                              std::string_view version) = 0;
};

// Runs `task` on the main thread, from any thread, in the order posted.
using MainPost = std::function<void(std::function<void()> task)>;

// The operating system's name in platform keys and the endpoint: "linux", "windows".
[[nodiscard]] std::string_view os_name();
[[nodiscard]] std::shared_ptr<PlatformInstaller> make_platform_installer();

}  // namespace update
