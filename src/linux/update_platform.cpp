// The updater's Linux side: the target name, the Debian installer, the main loop.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "shell/gtk.h"
#include "update/deb_install.h"
#include "update/platform.h"

namespace update {

std::string_view os_name() {
  return "linux";
}

std::shared_ptr<PlatformInstaller> make_platform_installer() {
  return std::make_shared<DebInstaller>(make_process_runner(), ::geteuid() == 0);
}

MainPost main_thread_post() {
  return [](std::function<void()> task) { shell::gtk::run_on_main(std::move(task)); };
}

}  // namespace update
