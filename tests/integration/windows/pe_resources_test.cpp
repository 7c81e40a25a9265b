// The built program's file, read as a PE image by this test's own parser (not the Windows
// loader): GUI subsystem, the icon group 32512 with its six 32-bit images, the version
// information and the Common Controls 6 manifest.
#include <gtest/gtest.h>

#include "wine_support.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian 16-bit value, so bytes 0b 02 give 0x020b. Every fixed-width read goes
// through this bounds check, so a truncated file or a wrong offset throws instead of reading past
// the buffer. The 32-bit unsigned result lets u32 shift its upper half without touching a sign
// bit.
std::uint32_t u16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::out_of_range("u16");
  return b[at] | (b[at + 1] << 8);
}
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return u16(b, at) | (u16(b, at + 2) << 16);
}

// Keeps the whole file and addresses it by file offset. The constructor reads the headers and the
// section table once; resource() then needs both to turn the image's relative addresses into
// positions in the file.
class PeImage {
 public:
  explicit PeImage(Bytes bytes) : b_(std::move(bytes)) {
    // The DOS header holds the file offset of the PE signature at 0x3c. The 20-byte COFF header
    // follows the 4-byte signature, and the optional header follows that.
    const std::size_t pe = u32(b_, 0x3c);
    if (u32(b_, pe) != 0x00004550) throw std::runtime_error("no PE signature");
    const std::size_t coff = pe + 4;
    const std::size_t sections = u16(b_, coff + 2);
    const std::size_t optional_size = u16(b_, coff + 16);
    const std::size_t opt = coff + 20;
    magic_ = u16(b_, opt);
    subsystem_ = u16(b_, opt + 68);
    // PE32+: 16 data directories from offset 112; the resource table is the third.
    resource_rva_ = u32(b_, opt + 112 + 2 * 8);
    // The section table starts where the optional header ends, so its position comes from the size
    // stored in the file. Each record takes 40 bytes.
    for (std::size_t i = 0, s = opt + optional_size; i < sections; ++i, s += 40) {
      // Virtual size and raw size can differ either way, since raw data is padded to the file
      // alignment; the larger one is kept so an address in either range finds its section.
      sections_.push_back(
          {u32(b_, s + 12), std::max(u32(b_, s + 8), u32(b_, s + 16)), u32(b_, s + 20)});
    }
  }
  std::uint32_t magic() const { return magic_; }
  std::uint32_t subsystem() const { return subsystem_; }

  // The data of resource type/id (first language), or nothing.
  std::optional<Bytes> resource(std::uint32_t type, std::uint32_t id) const {
    // The tree has three levels: type, id, language. A set top bit marks an entry that leads to a
    // subdirectory, and the other 31 bits are its offset from the root of the resource table. A
    // resource that isn't there gives nothing, while offsets outside the file throw.
    const std::size_t root = offset(resource_rva_);
    auto type_dir = entry(root, root, type);
    if (!type_dir || !(*type_dir & 0x80000000u)) return std::nullopt;
    auto id_dir = entry(root, root + (*type_dir & 0x7fffffffu), id);
    if (!id_dir || !(*id_dir & 0x80000000u)) return std::nullopt;
    const std::size_t lang_dir = root + (*id_dir & 0x7fffffffu);
    if (u16(b_, lang_dir + 12) + u16(b_, lang_dir + 14) == 0) return std::nullopt;
    // Skips the 16-byte directory header and the first entry's language field to reach its offset.
    const std::size_t leaf = root + u32(b_, lang_dir + 16 + 4);
    // Unlike the directory offsets, the leaf's data address is relative to the image, not to the
    // resource root, so it has to go through offset().
    const std::size_t data = offset(u32(b_, leaf));
    const std::size_t size = u32(b_, leaf + 4);
    if (data + size > b_.size()) throw std::out_of_range("resource data");
    return Bytes(b_.begin() + data, b_.begin() + data + size);
  }

 private:
  struct Section {
    std::uint32_t rva, size, file;
  };
  // Maps an image address to a file position through the section that holds it: with a section at
  // rva 0x5000 stored at 0x3200, 0x5010 becomes 0x3210.
  std::size_t offset(std::uint32_t rva) const {
    for (const auto& s : sections_) {
      if (rva >= s.rva && rva < s.rva + s.size) return s.file + (rva - s.rva);
    }
    throw std::out_of_range("rva outside the sections");
  }
  // The OffsetToData of the entry with numeric `id` in the directory at `dir`.
  std::optional<std::uint32_t> entry(std::size_t, std::size_t dir, std::uint32_t id) const {
    // Entries with string names come before the numeric ones, so both counts are walked. A named
    // entry has the top bit set in its first field and can't match the small ids asked for here.
    const std::size_t named = u16(b_, dir + 12), ids = u16(b_, dir + 14);
    for (std::size_t i = 0; i < named + ids; ++i) {
      const std::size_t e = dir + 16 + i * 8;
      if (u32(b_, e) == id) return u32(b_, e + 4);
    }
    return std::nullopt;
  }

  Bytes b_;
  std::uint32_t magic_ = 0, subsystem_ = 0, resource_rva_ = 0;
  std::vector<Section> sections_;
};

// Keeps the low byte of each UTF-16 unit, which is enough for ASCII text. `end` receives the
// position just past the terminator; a missing terminator ends in u16's exception.
std::string narrow(const Bytes& b, std::size_t at, std::size_t* end) {
  std::string out;
  for (; u16(b, at) != 0; at += 2) out += static_cast<char>(u16(b, at));
  *end = at + 2;
  return out;
}

// The String entries of a VS_VERSIONINFO block tree: key → value.
void version_strings(const Bytes& b, std::size_t at, std::size_t limit,
                     std::map<std::string, std::string>& out) {
  while (at + 6 <= limit) {
    const std::size_t length = u16(b, at), value_length = u16(b, at + 2), type = u16(b, at + 4);
    // A zero length would leave `at` where it is and the loop would never end.
    if (length == 0) break;
    std::size_t after_key = 0;
    const std::string key = narrow(b, at + 6, &after_key);
    // Values start on a 4-byte boundary. The root key VS_VERSION_INFO ends with its terminator at
    // 38, so its value starts at 40.
    const std::size_t value = (after_key + 3) & ~std::size_t{3};
    if (type == 1 && value_length > 0 && key != "StringFileInfo" && key != "VarFileInfo") {
      std::size_t ignored = 0;
      out[key] = narrow(b, value, &ignored);
    }
    // Children follow the value (text values count in characters, binary ones in bytes).
    const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
    const std::size_t children = (value + value_bytes + 3) & ~std::size_t{3};
    // The block's own end bounds its children. For a leaf they would start at or past that end, so
    // the call returns at once.
    version_strings(b, children, at + length, out);
    at = (at + length + 3) & ~std::size_t{3};
  }
}

class ProgramFile : public ::testing::Test {
 protected:
  // The file is read and parsed once for the suite; the tests share the image and only call its
  // const methods.
  static void SetUpTestSuite() {
    const auto path = wine_test::from_unix(QV_DESKTOP_EXE);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path.string();
    image_ = std::make_unique<PeImage>(Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  static inline std::unique_ptr<PeImage> image_;
};

TEST_F(ProgramFile, Is64BitGuiProgram) {
  EXPECT_EQ(image_->magic(), 0x20bu);  // PE32+
  EXPECT_EQ(image_->subsystem(), 2u);  // IMAGE_SUBSYSTEM_WINDOWS_GUI
}

TEST_F(ProgramFile, IconGroup32512HoldsSixImagesOf32Bits) {
  constexpr std::uint32_t kIcon = 3, kGroupIcon = 14;
  auto group = image_->resource(kGroupIcon, 32512);
  ASSERT_TRUE(group.has_value()) << "no icon group 32512";
  ASSERT_EQ(u16(*group, 2), 1u);  // icons, not cursors
  const std::size_t count = u16(*group, 4);
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    // A 6-byte header comes before the 14-byte entries. Width and height are one byte each, so 256
    // is stored as 0.
    const std::size_t e = 6 + i * 14;
    const std::uint32_t width = (*group)[e] == 0 ? 256 : (*group)[e];
    const std::uint32_t height = (*group)[e + 1] == 0 ? 256 : (*group)[e + 1];
    EXPECT_EQ(width, height);
    EXPECT_EQ(u16(*group, e + 6), 32u) << width << " px";
    sizes.push_back(width);
    // The image it names is there, as large as the group says.
    auto image = image_->resource(kIcon, u16(*group, e + 12));
    ASSERT_TRUE(image.has_value()) << width << " px";
    EXPECT_EQ(image->size(), u32(*group, e + 8));
  }
  // Compares the order as well: the group must list its images from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

TEST_F(ProgramFile, VersionInformation) {
  constexpr std::uint32_t kVersion = 16;
  auto version = image_->resource(kVersion, 1);
  ASSERT_TRUE(version.has_value());
  std::map<std::string, std::string> strings;
  version_strings(*version, 0, version->size(), strings);
  const std::map<std::string, std::string> want = {
      {"CompanyName", "quorvane"}, {"FileDescription", "Quorvane"}, {"FileVersion", "0.1.4"},
      {"ProductName", "Quorvane"}, {"ProductVersion", "0.1.4"},
  };
  // The whole map is compared, so an additional string fails the test just as a missing one does.
  EXPECT_EQ(strings, want);
  // The fixed part: signature, then file version 0.1.4.0.
  std::size_t after_key = 0;
  EXPECT_EQ(narrow(*version, 6, &after_key), "VS_VERSION_INFO");
  const std::size_t fixed = (after_key + 3) & ~std::size_t{3};
  EXPECT_EQ(u32(*version, fixed), 0xfeef04bdu);
  // Each word packs two fields, the first in the upper 16 bits: patch 4 gives 4 << 16 =
  // 0x00040000. A new program version has to be changed here as well as in the strings above.
  EXPECT_EQ(u32(*version, fixed + 8), 0x00000001u);   // major 0, minor 1
  EXPECT_EQ(u32(*version, fixed + 12), 0x00040000u);  // patch 4, build 0
}

TEST_F(ProgramFile, ManifestAsksForCommonControls6) {
  constexpr std::uint32_t kManifest = 24;
  auto manifest = image_->resource(kManifest, 1);
  ASSERT_TRUE(manifest.has_value());
  const std::string text(manifest->begin(), manifest->end());
  // A plain text search, so attribute order and spacing in the manifest matter.
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("processorArchitecture=\"*\""), std::string::npos);
  EXPECT_NE(text.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
}

TEST_F(ProgramFile, ManifestDeclaresPerMonitorDpiAwareness) {
  constexpr std::uint32_t kManifest = 24;
  auto manifest = image_->resource(kManifest, 1);
  ASSERT_TRUE(manifest.has_value());
  const std::string text(manifest->begin(), manifest->end());
  // Matches from the end of the opening tag, so attributes such as a namespace on that tag make no
  // difference.
  EXPECT_NE(text.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << text;
  // Systems older than the PerMonitorV2 setting read this one.
  EXPECT_NE(text.find(">true/pm</dpiAware>"), std::string::npos) << text;
}

}  // namespace
