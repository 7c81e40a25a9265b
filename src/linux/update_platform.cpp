// The updater's Linux side: the target name, the Debian installer, the main loop.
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
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return std::make_shared<DebInstaller>(temp, make_process_runner(), ::geteuid() == 0);
}

MainPost main_thread_post() {
  return [](std::function<void()> task) {
    using Task = std::function<void()>;
    auto owned = std::make_unique<Task>(std::move(task));
    // The default main context is the one the shell's event loop runs; the task is freed with
    // the source, whether it ran or not.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { delete static_cast<Task*>(data); });
  };
}

}  // namespace update
