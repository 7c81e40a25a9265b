// Windows has no icon themes: the tray shows its images.
#include "tray.h"

namespace quorvane {

std::string tray_icon_theme_path() {
  return {};
}

}  // namespace quorvane
