// Where the program keeps its data on Linux.
#include <cstdlib>

#include "run.h"

namespace quorvane {

std::optional<std::filesystem::path> application_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "com.quorvane.desktop";
}

}  // namespace quorvane
