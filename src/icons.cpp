/*
 * Decodes the embedded window icon; a Brotli-compressed entry is passed over, since its bytes go
 * undecompressed to the decoder.
 */
#include "icons.h"

#include "embed_icons.h"
#include "tray.h"

namespace quorvane {

shell::Image window_icon() {
  for (const auto& file : qv::embedded::icons()) {
    if (file.path == "32x32.png" && !file.brotli) return decode_or_fallback(file.data);
  }
  return fallback_image();
}

}  // namespace quorvane
