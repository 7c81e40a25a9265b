// The installer and executable icon files as committed in icons/.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace {

// A file that cannot be opened gives an empty vector, which the checks in the tests then reject.
std::vector<std::uint8_t> read(const std::string& name) {
  std::ifstream in(std::string(QV_ICONS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian, as in .ico files: the loop starts at the highest byte, so 20 00 gives 32. at()
// throws past the end, which fails the test instead of reading stray memory.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

// Big-endian, as .icns files store their lengths.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
         std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

TEST(IconFiles, InstallerPngsHaveTheirSizes) {
  const struct {
    const char* name;
    std::uint32_t side;
  } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read(c.name);
    auto image = shell::decode_png(bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.side);
    EXPECT_EQ(image->height, c.side);
    // Byte 25 is the PNG colour type, after the signature (8), chunk length and type (8), width
    // and height (8) and bit depth (1).
    EXPECT_EQ(bytes.at(25), 6) << "RGBA";
  }
}

TEST(IconFiles, IcoHoldsSixSizesAt32BitsPerPixel) {
  const auto ico = read("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u) << "icon, not cursor";
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const std::uint32_t sides[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sides[i]);
    const std::size_t entry = 6 + 16 * i;
    // The entry has a single byte for the side, so 256 is stored as 0.
    const std::uint32_t side = ico.at(entry) == 0 ? 256 : ico.at(entry);
    EXPECT_EQ(side, sides[i]);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "bits per pixel";
    const std::uint32_t size = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    // A DIB: header, BGRA rows, then the 1-bit mask with rows padded to 32 bits.
    EXPECT_EQ(le(ico, offset, 4), 40u);
    EXPECT_EQ(le(ico, offset + 4, 4), sides[i]);
    // The header's height covers the colour rows and the mask together, hence twice the side.
    EXPECT_EQ(le(ico, offset + 8, 4), sides[i] * 2);
    EXPECT_EQ(le(ico, offset + 14, 2), 32u);
    // For side 16: 40 + 1024 of colour + 64 of mask (4 bytes a row) = 1128.
    EXPECT_EQ(size, 40 + sides[i] * sides[i] * 4 + (sides[i] + 31) / 32 * 4 * sides[i]);
  }
}

TEST(IconFiles, IcnsEntriesArePngsOfTheirSizes) {
  const auto icns = read("icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> want = {
      {"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
      {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
  std::map<std::string, std::uint32_t> found;
  for (std::size_t at = 8; at < icns.size();) {
    const std::string type(icns.begin() + at, icns.begin() + at + 4);
    const std::uint32_t length = be32(icns, at + 4);
    // An entry's length includes its own 8-byte header. A smaller value would make length - 8 wrap
    // round, and 0 would keep the loop from advancing.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    auto image = shell::decode_png(std::span<const std::uint8_t>(icns.data() + at + 8, length - 8));
    ASSERT_TRUE(image) << type;
    EXPECT_EQ(image->width, image->height) << type;
    found[type] = image->width;
    at += length;
  }
  // Comparing whole maps catches a missing type and an unexpected one as well as a wrong size.
  EXPECT_EQ(found, want);
}

}  // namespace
