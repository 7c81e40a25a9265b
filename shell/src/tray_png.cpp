// PNG decoding for tray and window icons, on the single-file decoder compiled into this unit
// (PNG only, no file access, every symbol private to this file).
#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>

#include "shell/tray.h"

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
// The decoder refuses an image whose width or height exceeds this, which bounds what a small file
// can make it allocate: 4096 x 4096 pixels at 4 bytes each are 67,108,864 bytes.
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace shell {

Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  // The decoder takes its length as an int, so a longer input must be refused before the cast
  // below could change its value.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::fail("invalid PNG image");
  }
  constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first because std::equal reads all eight signature bytes from the input
  // without checking its end.
  if (bytes.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return base::fail("invalid PNG image");
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 4 asks for RGBA whatever the file holds; channels only receives the file's own
  // count. The deleter frees the decoder's buffer on every return.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels{
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                            &channels, 4),
      &stbi_image_free};
  if (!pixels || width <= 0 || height <= 0) return base::fail("invalid PNG image");
  Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic; a 32 x 32
  // icon gives 4096 bytes.
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  image.rgba.assign(pixels.get(), pixels.get() + size);
  return image;
}

}  // namespace shell
