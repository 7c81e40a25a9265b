#pragma once
// The program's own images, compiled in from icons/.
#include "shell/tray.h"

namespace quorvane {

// The window icon: 32 × 32 RGBA (4,096 bytes), decoded from the embedded "32x32.png"; the 1 × 1
// transparent image should that ever fail to decode.
shell::Image window_icon();

}  // namespace quorvane
