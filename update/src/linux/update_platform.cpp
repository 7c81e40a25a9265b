// The updater's Linux side: the target name and the Debian installer.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "update/deb_install.h"
#include "update/platform.h"

namespace update {

std::string_view os_name() {
  return "linux";
}

std::shared_ptr<PlatformInstaller> make_platform_installer() {
  return std::make_shared<DebInstaller>(make_process_runner(), ::geteuid() == 0);
}

}  // namespace update
