// PNG decoding of tray and window icons.
#include <span>

#include "check.h"
#include "shell/tray.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = shell::decode_png(std::span(data, size));
  if (image) {
    fuzz::check(image->valid(), "a decoded image has width * height * 4 bytes");
    fuzz::check(image->width <= 4096 && image->height <= 4096, "at most 4096 pixels a side");
  } else {
    fuzz::check(image.error() == "invalid PNG image", "the one refusal text");
  }
  return 0;
}
