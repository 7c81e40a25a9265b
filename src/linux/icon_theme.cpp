// Where the tray's themed icons are found when the program runs from its build tree.
#include <filesystem>
#include <system_error>

#include "tray.h"

namespace quorvane {

std::string tray_icon_theme_path() {
  // From the build tree, CMake lays the icons out in share/icons beside the program's folder;
  // installed, the same path is the system's icon folder, which panels search anyway.
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto dir = exe.parent_path().parent_path() / "share" / "icons";
  if (!std::filesystem::is_directory(dir / "hicolor", error)) return {};
  return dir.string();
}

}  // namespace quorvane
