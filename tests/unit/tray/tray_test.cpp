/*
 * Checks how texts map to a product and a status, which images, names and tooltips follow from
 * that pair, and how the tray is built and updated with them. The image tests decode the PNG bytes
 * and probe single pixels. The later tests run build_tray and set_tray_state against a fake app
 * and tray, then read back the recorded icon options, item texts, window calls and exit codes.
 * TrayFixture gives each test its own tray, app and TrayState. The icon and the items exist only
 * once build_tray has succeeded, so tests that read them build first.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "icons.h"
#include "qvtest/fake_app.h"
#include "state_cases.h"

namespace quorvane {
namespace {

using qvtest::FakeApp;
using qvtest::FakeTray;

// ---- product and status texts -----------------------------------------------------------------

TEST(TrayMapping, ProductTextsAreExactAndCaseSensitive) {
  // Near misses matter here: a capital, all capitals or one trailing space is enough to lose the
  // match. Quorvane is the fallback, so its own row cannot tell a match from a miss.
  const struct {
    const char* text;
    TrayProduct want;
    const char* name;
  } cases[] = {
      {"halvory", TrayProduct::Halvory, "Halvory"},
      {"Halvory", TrayProduct::Quorvane, "Quorvane"},
      {"HALVORY", TrayProduct::Quorvane, "Quorvane"},
      {"halvory ", TrayProduct::Quorvane, "Quorvane"},
      {"quorvane", TrayProduct::Quorvane, "Quorvane"},
      {"", TrayProduct::Quorvane, "Quorvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tray_product(c.text), c.want);
    EXPECT_EQ(display_name(tray_product(c.text)), c.name);
  }
}

// Item text and tooltip are worded separately: "recording" gives the item "Recording" but the
// tooltip word "recording", and idle reads "Not recording" in the menu but "idle" in the tooltip.
// Unknown texts, even "recording\n", end as Idle.
TEST(TrayMapping, StatusTextsGiveItemTextTooltipWordAndTooltip) {
  const struct {
    const char* text;
    TrayStatus want;
    const char* item;
    const char* tooltip;  // for product Quorvane
  } cases[] = {
      {"connecting", TrayStatus::Connecting, "Connecting\xE2\x80\xA6",
       "Quorvane \xE2\x80\x94 connecting\xE2\x80\xA6"},
      {"recording", TrayStatus::Recording, "Recording", "Quorvane \xE2\x80\x94 recording"},
      {"error", TrayStatus::Error, "Needs attention", "Quorvane \xE2\x80\x94 needs attention"},
      {"idle", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
      {"Recording", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
      {"ERROR", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
      {"stopped", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
      {"", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
      {"recording\n", TrayStatus::Idle, "Not recording", "Quorvane \xE2\x80\x94 idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tray_status(c.text), c.want);
    EXPECT_EQ(status_item_text(tray_status(c.text)), c.item);
    EXPECT_EQ(tray_tooltip(TrayProduct::Quorvane, tray_status(c.text)), c.tooltip);
  }
  // The loop only uses Quorvane, so this line is what shows that the tooltip takes its first word
  // from the product.
  EXPECT_EQ(tray_tooltip(TrayProduct::Halvory, TrayStatus::Recording),
            "Halvory \xE2\x80\x94 recording");
}

// ---- images -----------------------------------------------------------------------------------

constexpr TrayProduct kProducts[] = {TrayProduct::Quorvane, TrayProduct::Halvory};
// Image tests loop over this together with kProducts, so a new status has to be added here to be
// covered by them.
constexpr TrayStatus kStatuses[] = {TrayStatus::Idle, TrayStatus::Connecting, TrayStatus::Recording,
                                    TrayStatus::Error};

// The defaulted comparison lets a whole pixel be checked with one EXPECT_EQ, alpha included.
struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// gtest finds this by argument-dependent lookup when a comparison fails. The int casts are needed
// because a stream prints std::uint8_t as a character, not as a number.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// Rows follow each other without padding, four bytes per pixel: in a 44 wide image, (22, 22)
// starts at byte (22 * 44 + 22) * 4 = 3960. There is no range check, so x and y must lie inside
// the image.
Rgba pixel(const shell::Image& image, int x, int y) {
  const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Big-endian, as PNG stores its numbers: bytes 00 00 00 2C give 44. Widening to 32 unsigned bits
// before the shift keeps a high first byte from overflowing int. The caller makes sure four bytes
// are there.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Chunk types of a PNG file, in order.
std::vector<std::string> chunks(std::span<const std::uint8_t> png) {
  std::vector<std::string> out;
  // Starts behind the 8-byte PNG signature and goes on only while a length and a type still fit in
  // the data.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    out.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte checksum. IHDR has 13 data
    // bytes, so the second chunk starts at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return out;
}

// ASSERT macros return without a value and cannot be used in a function that has a result. A
// failed decode is therefore recorded with EXPECT, and the caller gets an empty image.
shell::Image decoded(TrayProduct product, TrayStatus status) {
  auto image = shell::decode_png(tray_icon_png(product, status));
  EXPECT_TRUE(image.has_value());
  return image ? *image : shell::Image{};
}

constexpr Rgba kQuorvane{0xC0, 0x6C, 0xF2, 255};
constexpr Rgba kHalvory{0x8B, 0x5C, 0xF6, 255};
// Connecting and error badges share this fill; the white exclamation mark is what tells them
// apart.
constexpr Rgba kAmber{0xF5, 0xA6, 0x23, 255};
constexpr Rgba kRed{0xFF, 0x3B, 0x30, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};

// Measures from the centre of pixel (x, y) to the centre of pixel (33, 33), the middle of the
// badge. Pixel (25, 33) gives 8, and (22, 22) gives about 15.6.
double badge_distance(int x, int y) {
  return std::hypot(x + 0.5 - 33.5, y + 0.5 - 33.5);
}

TEST(TrayImages, AreFortyFourSquareEightBitInTheirColourType) {
  for (auto product : kProducts) {
    for (auto status : kStatuses) {
      SCOPED_TRACE(testing::Message() << int(product) << "/" << int(status));
      const auto png = tray_icon_png(product, status);
      // 33 bytes are the signature (8) and the whole IHDR chunk (25). Stopping here otherwise
      // keeps the fixed offsets below within the data.
      ASSERT_GT(png.size(), 33u);
      const auto types = chunks(png);
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(types.front(), "IHDR");
      // IHDR data starts at 16, after signature, length and type: width at 16, height at 20, bit
      // depth at 24, colour type at 25.
      EXPECT_EQ(be32(png, 16), 44u);
      EXPECT_EQ(be32(png, 20), 44u);
      EXPECT_EQ(png[24], 8) << "bit depth";
      const bool idle = status == TrayStatus::Idle;
      // Type 4 is grey with alpha, enough for a black mark; type 3 looks its colours up in a
      // palette. That is why PLTE and tRNS, the palette and its transparency, must be there for
      // the coloured states and absent for idle.
      EXPECT_EQ(png[25], idle ? 4 : 3) << "colour type";
      const bool has_palette = std::find(types.begin(), types.end(), "PLTE") != types.end();
      const bool has_trns = std::find(types.begin(), types.end(), "tRNS") != types.end();
      EXPECT_EQ(has_palette, !idle);
      EXPECT_EQ(has_trns, !idle);
      const auto image = decoded(product, status);
      EXPECT_EQ(image.width, 44u);
      EXPECT_EQ(image.height, 44u);
      EXPECT_EQ(image.rgba.size(), 44u * 44 * 4);
    }
  }
}

TEST(TrayImages, IdleIsABlackMarkOnTransparency) {
  for (auto product : kProducts) {
    SCOPED_TRACE(int(product));
    const auto image = decoded(product, TrayStatus::Idle);
    int opaque = 0;
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        const Rgba c = pixel(image, x, y);
        // The colour of a fully transparent pixel is never seen, so it is left open.
        // Half-transparent edge pixels are still held to black.
        if (c.a != 0) {
          // Alpha is replaced by 255 on the left so that only the three colour channels are
          // compared.
          EXPECT_EQ((Rgba{c.r, c.g, c.b, 255}), (Rgba{0, 0, 0, 255})) << x << "," << y;
        }
        opaque += c.a == 255;
      }
    }
    // Without a minimum, a fully transparent image would pass the loop above.
    EXPECT_GT(opaque, 100);
    EXPECT_EQ(pixel(image, 0, 0), kClear);
    EXPECT_EQ(pixel(image, 43, 43), kClear);
  }
}

// The variant for dark panels: the idle mark's very shape, white, in the same format; none for
// the coloured states.
TEST(TrayImages, TheDarkPanelVariantIsTheIdleMarkInWhite) {
  for (auto product : kProducts) {
    SCOPED_TRACE(int(product));
    const auto png = tray_icon_png_on_dark(product, TrayStatus::Idle);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(be32(png, 16), 44u);
    EXPECT_EQ(be32(png, 20), 44u);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 4) << "colour type";
    auto light = shell::decode_png(png);
    ASSERT_TRUE(light.has_value());
    const auto black = decoded(product, TrayStatus::Idle);
    // Equal sizes are required before the loop, because it reads both images at the same
    // coordinates.
    ASSERT_EQ(light->rgba.size(), black.rgba.size());
    int opaque = 0;
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        const Rgba l = pixel(*light, x, y);
        // Comparing alpha pixel by pixel, smooth edges included, is what proves that both variants
        // have the same shape.
        EXPECT_EQ(l.a, pixel(black, x, y).a) << x << "," << y;
        if (l.a != 0) {
          EXPECT_EQ((Rgba{l.r, l.g, l.b, 255}), kWhite) << x << "," << y;
        }
        opaque += l.a == 255;
      }
    }
    EXPECT_GT(opaque, 100);
    for (auto status : {TrayStatus::Connecting, TrayStatus::Recording, TrayStatus::Error}) {
      // No bytes at all is the answer for a coloured state, not a copy of its normal icon.
      EXPECT_TRUE(tray_icon_png_on_dark(product, status).empty());
    }
  }
}

TEST(TrayImages, ThemedIconsNameTheIdleSymbolicMarkOnly) {
  const struct {
    TrayProduct product;
    TrayStatus status;
    const char* name;
  } cases[] = {
      {TrayProduct::Quorvane, TrayStatus::Idle, "quorvane-desktop-quorvane-idle-symbolic"},
      {TrayProduct::Halvory, TrayStatus::Idle, "quorvane-desktop-halvory-idle-symbolic"},
      {TrayProduct::Quorvane, TrayStatus::Recording, ""},
      {TrayProduct::Halvory, TrayStatus::Connecting, ""},
      {TrayProduct::Halvory, TrayStatus::Error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto look = tray_themed_icon(c.product, c.status);
    EXPECT_EQ(look.name, c.name);
    // The image is filled in even when a theme name is given, so the look never depends on the
    // name alone.
    EXPECT_EQ(look.image, decoded(c.product, c.status));
    const bool idle = c.status == TrayStatus::Idle;
    // Only idle carries a second image for dark panels; for the coloured cases on_dark must be
    // invalid.
    EXPECT_EQ(look.on_dark.valid(), idle);
    if (idle) {
      EXPECT_EQ(look.on_dark, *shell::decode_png(tray_icon_png_on_dark(c.product, c.status)));
    }
  }
}

TEST(TrayImages, BadgesSitInTheCornerWithADarkerRim) {
  const struct {
    TrayStatus status;
    Rgba fill;
    bool exclamation;
  } cases[] = {
      {TrayStatus::Connecting, kAmber, false},
      {TrayStatus::Recording, kRed, false},
      {TrayStatus::Error, kAmber, true},
  };
  for (auto product : kProducts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << int(product) << "/" << int(c.status));
      const auto image = decoded(product, c.status);
      // Inside the badge, clear of the exclamation mark: the fill.
      EXPECT_EQ(pixel(image, 30, 33), c.fill);
      // Together with the probe before it, this tests 3 pixels left and 4 pixels right of the
      // centre, wide enough apart to miss the exclamation mark.
      EXPECT_EQ(pixel(image, 37, 33), c.fill);
      // For the error badge the probe moves from the centre up to (33, 28), 5 pixels above it; the
      // next line looks 5 pixels below. Both must hit the white mark there, and the fill in the
      // other badges.
      EXPECT_EQ(pixel(image, 33, c.exclamation ? 28 : 33), c.exclamation ? kWhite : c.fill);
      EXPECT_EQ(pixel(image, 33, 38), c.exclamation ? kWhite : c.fill);
      // The rim, on all four sides: opaque and darker in every channel.
      for (auto [x, y] : {std::pair{33, 25}, {33, 41}, {25, 33}, {41, 33}}) {
        // Each probe lies 8 pixels from the centre (33, 33), on the outermost pixel of the badge
        // on that side.
        const Rgba rim = pixel(image, x, y);
        EXPECT_EQ(rim.a, 255) << x << "," << y;
        EXPECT_LT(rim.r, c.fill.r);
        EXPECT_LT(rim.g, c.fill.g);
        EXPECT_LT(rim.b, c.fill.b);
      }
      // Nothing of the badge outside pixels 25..41.
      for (int i = 0; i < 44; ++i) {
        // Scans the full rows and columns 42 and 24, one pixel beyond the badge on each side. Only
        // the exact fill colour is ruled out, so the mark itself may cross these lines.
        EXPECT_NE(pixel(image, i, 42), c.fill);
        EXPECT_NE(pixel(image, 42, i), c.fill);
        EXPECT_NE(pixel(image, i, 24), c.fill);
        EXPECT_NE(pixel(image, 24, i), c.fill);
      }
    }
  }
}

TEST(TrayImages, MarksAreInTheProductColourAndDiffer) {
  for (auto status : {TrayStatus::Connecting, TrayStatus::Recording, TrayStatus::Error}) {
    for (auto [product, colour] :
         {std::pair{TrayProduct::Quorvane, kQuorvane}, std::pair{TrayProduct::Halvory, kHalvory}}) {
      SCOPED_TRACE(testing::Message() << int(product) << "/" << int(status));
      const auto image = decoded(product, status);
      int mark = 0;
      for (int y = 0; y < 44; ++y) {
        for (int x = 0; x < 44; ++x) {
          const Rgba c = pixel(image, x, y);
          // The badge reaches 8 pixels from its centre along the axes, so 11 leaves a margin
          // around it. Asking for alpha 255 skips smoothed edge pixels, whose colour may differ
          // slightly.
          if (badge_distance(x, y) > 11 && c.a == 255) {
            EXPECT_EQ(c, colour) << x << "," << y;
            ++mark;
          }
        }
      }
      // Makes sure the colour check above really ran on a visible mark and did not pass for lack
      // of pixels.
      EXPECT_GT(mark, 80);
    }
  }
  // The wave's tallest bar runs through the middle; the half-lit disc is empty there.
  EXPECT_EQ(pixel(decoded(TrayProduct::Quorvane, TrayStatus::Idle), 22, 22).a, 255);
  EXPECT_EQ(pixel(decoded(TrayProduct::Halvory, TrayStatus::Idle), 22, 22).a, 0);
  EXPECT_NE(decoded(TrayProduct::Quorvane, TrayStatus::Idle),
            decoded(TrayProduct::Halvory, TrayStatus::Idle));
}

// Compares the drawn bars with the logo's measures by counting pixels down one column per bar.
TEST(TrayImages, TheWaveHasFiveBarsOfTheLogoHeights) {
  // Column through each bar's centre: its opaque run, in pixels (30 units over 40 pixels).
  const auto image = decoded(TrayProduct::Quorvane, TrayStatus::Idle);
  const double heights[] = {6, 14, 23, 12, 5};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Bars stand 5.5 units apart around unit 15; 40/30 scales units to pixels and 2 is the margin.
    // Bar 0: 2 + 4 * 40 / 30 = 7.33, so column 7. Bar 2 gives column 22 and bar 4 gives 36. The
    // bracket is already a double, so 40 / 30 is not cut down to 1.
    const int x = static_cast<int>(2 + (15 + (i - 2) * 5.5) * 40 / 30);
    int run = 0;
    // A pixel counts when at least about half covered, so a smoothed bar end adds one pixel or
    // none.
    for (int y = 0; y < 44; ++y) run += pixel(image, x, y).a >= 128;
    // The tallest bar should measure 23 * 40 / 30 = 30.67 pixels, so runs of 30, 31 and 32 pass.
    // The tolerance absorbs rounding at both ends.
    EXPECT_NEAR(run, heights[i] * 40 / 30, 1.5);
  }
}

TEST(Images, WindowIconIs32SquareRgba) {
  const auto icon = window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels of 4 bytes each.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(pixel(icon, 16, 4).a, 255);  // the tile
  EXPECT_EQ(pixel(icon, 0, 0).a, 0);     // its rounded corner
}

TEST(Images, CorruptDataFallsBackToOneTransparentPixel) {
  // The icon data itself is only read; every damaged version below is either a changed copy or a
  // shorter view of it.
  const auto good = tray_icon_png(TrayProduct::Quorvane, TrayStatus::Recording);
  std::vector<std::uint8_t> flipped(good.begin(), good.end());
  flipped[flipped.size() / 2] ^= 0xFF;  // inside the image data: checksum and inflate fail
  // What remains is a complete run of chunks, so only the signature check can reject it.
  std::vector<std::uint8_t> no_signature(good.begin() + 8, good.end());
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Damage that leaves every chunk readable: only the checksums tell.
  std::vector<std::uint8_t> header_crc(good.begin(), good.end());
  // Offset 29 is signature 8, length and type 8, and 13 data bytes.
  header_crc[29] ^= 0x01;  // the IHDR chunk's checksum
  std::vector<std::uint8_t> width(good.begin(), good.end());
  // Byte 19 is the lowest of the four width bytes, 16 to 19. The header still reads as a plausible
  // one.
  width[19] = 43;  // IHDR width 44 -> 43, checksum left as it was
  std::vector<std::uint8_t> data_crc(good.begin(), good.end());
  // The closing IEND chunk has no data and takes 12 bytes, so the 13th byte from the end is the
  // last one of the chunk before it.
  data_crc[good.size() - 13] ^= 0x80;  // the last byte of the IDAT chunk's checksum
  const struct {
    const char* name;
    // A view, not a copy: the vectors above must outlive the table. Empty braces give a view of
    // zero bytes.
    std::span<const std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", garbage},
      {"signature only", good.first(8)},
      {"truncated header", good.first(30)},
      {"truncated data", good.first(good.size() / 2)},
      {"no signature", no_signature},
      {"header checksum damaged", header_crc},
      {"width changed", width},
      {"image data checksum damaged", data_crc},
      {"no end chunk", good.first(good.size() - 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(shell::decode_png(c.bytes).has_value());
    // decode_png reports the failure, and decode_or_fallback turns it into an image that can still
    // be used, so its callers need no error path.
    EXPECT_EQ(decode_or_fallback(c.bytes), (shell::Image{1, 1, {0, 0, 0, 0}}));
  }
  EXPECT_EQ(fallback_image(), (shell::Image{1, 1, {0, 0, 0, 0}}));
  EXPECT_EQ(decode_or_fallback(good), decoded(TrayProduct::Quorvane, TrayStatus::Recording));
}

// ---- build_tray, set_tray_state, handlers -----------------------------------------------------

struct TrayFixture : testing::Test {
  // Members are initialised before this body runs, so the state already exists when it is
  // registered with the app.
  TrayFixture() { app.states.manage(state); }

  // at() throws if the item was never created, so this is for use after a successful build_tray.
  const std::string& status_text() { return tray.items.at("tray-status")->text; }

  // Must stay declared before app, which is constructed from it.
  FakeTray tray;
  FakeApp app{tray};
  std::shared_ptr<TrayState> state = std::make_shared<TrayState>();
};

using BuildTray = TrayFixture;

TEST_F(BuildTray, BuildsTheMenuAndTheIdleQuorvaneIcon) {
  ASSERT_TRUE(build_tray(app).has_value());

  const struct {
    const char* id;
    const char* text;
    bool enabled;
  } items[] = {{"tray-status", "Not recording", false},
               {"tray-show", "Show Window", true},
               {"tray-quit", "Quit Quorvane", true}};
  ASSERT_TRUE(tray.menu);
  ASSERT_EQ(tray.menu->entries.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<shell::Separator>(tray.menu->entries[1]));
  // Index 1 is the separator, so the three items sit at 0, 2 and 3.
  const int positions[] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(items[i].id);
    const auto* entry = std::get_if<shell::MenuItemPtr>(&tray.menu->entries[positions[i]]);
    ASSERT_NE(entry, nullptr);
    // The menu holds the general item type; the cast reaches the fake's recorded id, text and
    // enabled flag.
    auto* item = dynamic_cast<FakeTray::Item*>(entry->get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->item_id, items[i].id);
    EXPECT_EQ(item->text, items[i].text);
    EXPECT_EQ(item->enabled, items[i].enabled);
  }

  ASSERT_TRUE(tray.icon);
  const auto& options = tray.icon->options;
  EXPECT_EQ(options.id, "main");
  EXPECT_EQ(options.tooltip, "Quorvane \xE2\x80\x94 idle");
  EXPECT_EQ(options.icon, decoded(TrayProduct::Quorvane, TrayStatus::Idle));
  EXPECT_EQ(options.icon_on_dark,
            tray_themed_icon(TrayProduct::Quorvane, TrayStatus::Idle).on_dark);
  EXPECT_TRUE(options.icon_on_dark.valid());
  EXPECT_EQ(options.icon_name, "quorvane-desktop-quorvane-idle-symbolic");
  // Same menu object, not an equal one. It must not open on a left click, because that click is
  // handled through on_icon and shows the window.
  EXPECT_EQ(options.menu, tray.menu);
  EXPECT_FALSE(options.menu_on_left_click);
  EXPECT_TRUE(options.on_menu);
  EXPECT_TRUE(options.on_icon);

  state->with_status_item([&](std::optional<shell::MenuItemPtr>& item) {
    ASSERT_TRUE(item.has_value());
    // Compares addresses: the state has to keep the very item that sits in the menu, or later text
    // changes would go to another one.
    EXPECT_EQ(item->get(), tray.items.at("tray-status").get());
  });
}

TEST_F(BuildTray, StopsAtTheFirstFailureAndStoresNothing) {
  // Each case makes the fake refuse one step, and build_tray must hand on that step's error text
  // unchanged.
  const struct {
    const char* fail_at;
    const char* error;
  } cases[] = {{"item:tray-status", "item:tray-status refused"},
               {"item:tray-show", "item:tray-show refused"},
               {"item:tray-quit", "item:tray-quit refused"},
               {"menu", "menu refused"},
               {"icon", "icon refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    // A new tray, app and state for every case, so nothing left by an earlier one can hide a
    // wrongly stored item.
    FakeTray failing;
    failing.fail_at = c.fail_at;
    FakeApp other(failing);
    auto fresh = std::make_shared<TrayState>();
    other.states.manage(fresh);
    auto result = build_tray(other);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The item must be stored only after everything has worked: in the "icon" case the items and
    // the menu were already made, yet the state stays empty.
    fresh->with_status_item(
        [](std::optional<shell::MenuItemPtr>& item) { EXPECT_FALSE(item.has_value()); });
    EXPECT_FALSE(failing.icon);
  }
}

using SetTrayState = TrayFixture;

TEST_F(SetTrayState, RewritesIconTooltipAndStatusItemFromItsArguments) {
  ASSERT_TRUE(build_tray(app).has_value());
  for (const auto& c : tray_test::kStateCases) {
    SCOPED_TRACE(testing::Message() << c.product << "/" << c.status);
    set_tray_state(app, c.product, c.status);
    EXPECT_EQ(tray.icon->options.icon, decoded(c.icon_product, c.icon_status));
    const auto look = tray_themed_icon(c.icon_product, c.icon_status);
    // Idle and coloured rows alternate on the same icon, so the dark variant and theme name of an
    // idle state must be cleared again when a coloured one follows.
    EXPECT_EQ(tray.icon->options.icon_on_dark, look.on_dark);
    EXPECT_EQ(tray.icon->options.icon_name, look.name);
    EXPECT_EQ(tray.icon->options.tooltip, c.tooltip);
    EXPECT_EQ(status_text(), c.item);
    // The quit text names Quorvane even while the tray shows Halvory.
    EXPECT_EQ(tray.items.at("tray-quit")->text, "Quit Quorvane");
    EXPECT_EQ(tray.items.at("tray-show")->text, "Show Window");
  }
  // Equal text could also mean it was rewritten with the same words; the counter shows that it was
  // not touched at all.
  EXPECT_EQ(tray.items.at("tray-quit")->text_changes, 0);
}

TEST_F(SetTrayState, DropsFailuresAndStillChangesWhatItCan) {
  ASSERT_TRUE(build_tray(app).has_value());
  tray.icon->accept = false;
  set_tray_state(app, "halvory", "recording");
  // The refused icon keeps the tooltip from build_tray, while the status item changes all the
  // same.
  EXPECT_EQ(tray.icon->options.tooltip, "Quorvane \xE2\x80\x94 idle");
  EXPECT_EQ(status_text(), "Recording");

  tray.icon->accept = true;
  tray.items.at("tray-status")->accept = false;
  set_tray_state(app, "halvory", "error");
  EXPECT_EQ(tray.icon->options.tooltip, "Halvory \xE2\x80\x94 needs attention");
  // Now the other way round: the icon takes the error state and the item keeps "Recording" from
  // the first call.
  EXPECT_EQ(status_text(), "Recording");
}

TEST_F(SetTrayState, ChangesNothingBeforeTheTrayIsBuilt) {
  set_tray_state(app, "halvory", "recording");
  EXPECT_FALSE(tray.icon);
  EXPECT_TRUE(tray.items.empty());
  state->with_status_item(
      [](std::optional<shell::MenuItemPtr>& item) { EXPECT_FALSE(item.has_value()); });

  FakeApp bare(tray);  // no TrayState registered at all
  set_tray_state(bare, "halvory", "recording");
  // Without a registered state, set_tray_state quietly does nothing, but build_tray must return an
  // error.
  EXPECT_FALSE(build_tray(bare).has_value());
}

using TrayStateDeathTest = TrayFixture;

// gtest runs suites whose name ends in DeathTest before the others, which is why this one has its
// own alias.
TEST_F(TrayStateDeathTest, APoisonedLockIsFatal) {
  ASSERT_TRUE(build_tray(app).has_value());
  // An exception leaving the callback while the lock is held marks the lock as poisoned, and still
  // reaches the caller.
  EXPECT_THROW(state->with_status_item([](std::optional<shell::MenuItemPtr>&) -> void {
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(state->poisoned());
  // The call runs in a child process, so its exit with code 101 does not end the test and the
  // poisoned state is still there for the second check. The pattern allows no other output on
  // stderr.
  EXPECT_EXIT(set_tray_state(app, "quorvane", "recording"), testing::ExitedWithCode(101),
              "^tray state lock\n$");
  EXPECT_EXIT((void)build_tray(app), testing::ExitedWithCode(101), "^tray state lock\n$");
}

using TrayHandlers = TrayFixture;

TEST_F(TrayHandlers, MenuItems) {
  ASSERT_TRUE(build_tray(app).has_value());
  const auto& on_menu = tray.icon->options.on_menu;

  on_menu("tray-show");
  EXPECT_EQ(app.main_window->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app.exit_codes.empty());

  // Cleared so that the empty list checked below can only come from the calls that follow.
  app.main_window->calls.clear();
  // Ids are matched exactly: the disabled status item, a trailing space, other capitals and the
  // icon's own id must all do nothing.
  for (const char* other : {"tray-status", "", "tray-show ", "Tray-Quit", "main"}) on_menu(other);
  EXPECT_TRUE(app.main_window->calls.empty());
  EXPECT_TRUE(app.exit_codes.empty());

  on_menu("tray-quit");
  // Exactly one exit request, with code 0, and the window is left alone.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  EXPECT_TRUE(app.main_window->calls.empty());
}

TEST_F(TrayHandlers, OnlyALeftClickReleaseShowsTheWindow) {
  using enum shell::IconEventKind;
  using enum shell::MouseButton;
  using enum shell::ButtonState;
  ASSERT_TRUE(build_tray(app).has_value());
  const struct {
    shell::IconEvent event;
    bool shows;
  } cases[] = {
      {{Click, Left, Up}, true},    {{Click, Left, Down}, false},     {{Click, Right, Up}, false},
      {{Click, Middle, Up}, false}, {{DoubleClick, Left, Up}, false}, {{Enter, None, Up}, false},
      {{Move, None, Up}, false},    {{Leave, None, Up}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.event.kind) << "/" << int(c.event.button) << "/" << int(c.event.state));
    app.main_window->calls.clear();
    tray.icon->options.on_icon(c.event);
    // Three calls are show, unminimize and set_focus; for any other event there must be none, not
    // just fewer.
    EXPECT_EQ(app.main_window->calls.size(), c.shows ? 3u : 0u);
  }
  EXPECT_TRUE(app.exit_codes.empty());
}

TEST_F(TrayHandlers, ShowRunsEveryStepWhateverFailsAndNothingWithoutAWindow) {
  // Every window call now fails, yet the later steps must still be tried in the same order.
  app.main_window->succeed = false;
  show_main_window(app);
  EXPECT_EQ(app.main_window->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  app.main_window.reset();
  show_main_window(app);  // no window labelled main: nothing, no crash
  // The tray can be built without a window, and both ways of showing it must then pass without
  // effect.
  ASSERT_TRUE(build_tray(app).has_value());
  tray.icon->options.on_menu("tray-show");
  tray.icon->options.on_icon(
      {shell::IconEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Up});
  EXPECT_TRUE(app.exit_codes.empty());
}

}  // namespace
}  // namespace quorvane
