#pragma once
// The shell's tray facility: menu items, menus and notification-area icons with their event
// callbacks, plus PNG decoding to RGBA. One backend per platform implements TrayFacility.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace shell {

using base::Result;

// 8 bits per channel, straight (not premultiplied) alpha, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4;
  }
  friend bool operator==(const Image&, const Image&) = default;
};

// Decodes a PNG file's bytes (any colour type and bit depth; palette transparency honoured).
// Fails on malformed or truncated data and on images over 4096 pixels on a side.
[[nodiscard]] Result<Image> decode_png(std::span<const std::uint8_t> bytes);

// One menu entry that can be changed after the menu is built. Handles are shared between the
// menu and whoever keeps one; every call may come from any thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  // False when the change cannot be made (for instance the tray is gone). A change requested
  // from another thread than the tray's is carried over to the tray's thread; true then means
  // it was handed over.
  [[nodiscard]] virtual bool set_text(std::string_view text) = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

struct Separator {};
using MenuEntry = std::variant<MenuItemPtr, Separator>;

class Menu {
 public:
  virtual ~Menu() = default;
};
using MenuPtr = std::shared_ptr<Menu>;

enum class IconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { None, Left, Right, Middle };
enum class ButtonState { Up, Down };

struct IconEvent {
  IconEventKind kind = IconEventKind::Click;
  MouseButton button = MouseButton::None;
  ButtonState state = ButtonState::Up;
};

// What an icon shows, suited to the panel it sits on where the desktop says what that is.
struct ThemedIcon {
  // Shown on light panels, and wherever the panel's shade is not known.
  Image image;
  // Shown instead on dark panels; when invalid, `image` is shown there too.
  Image on_dark;
  // The icon's name in the desktop's icon theme, for panels that draw icons by name (they may
  // recolour a symbolic one to their own foreground); empty for none. Windows has no such theme.
  std::string name;
};

struct TrayIconOptions {
  std::string id;
  Image icon;
  Image icon_on_dark;     // see ThemedIcon
  std::string icon_name;  // see ThemedIcon
  // A folder searched for `icon_name` before the desktop's icon themes (it holds hicolor/...);
  // empty for none.
  std::string icon_theme_path;
  std::string tooltip;
  MenuPtr menu;  // may be null: no menu
  bool menu_on_left_click = false;
  // Called on the tray's thread with the id of the chosen item; never for a disabled item.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const IconEvent&)> on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Same contract as MenuItem::set_text. An invalid image is refused.
  [[nodiscard]] virtual bool set_icon(Image icon) = 0;
  // Replaces all of what the icon shows. A backend that cannot tell panels apart shows `image`.
  [[nodiscard]] virtual bool set_themed_icon(ThemedIcon icon) {
    return set_icon(std::move(icon.image));
  }
  [[nodiscard]] virtual bool set_tooltip(std::string_view text) = 0;
};
using TrayIconPtr = std::shared_ptr<TrayIcon>;

// Lives as long as the application; icons it built stay shown until it is destroyed.
// Construction calls (create_item, create_menu, build_icon, find_icon) belong on the tray's thread.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  [[nodiscard]] virtual Result<MenuItemPtr> create_item(std::string id, std::string text,
                                                        bool enabled) = 0;
  // Entries appear in the given order. Items must come from this facility.
  [[nodiscard]] virtual Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) = 0;
  // Shows the icon and keeps it registered with the application. Fails when an icon with this
  // id exists or the platform refuses it.
  [[nodiscard]] virtual Result<TrayIconPtr> build_icon(TrayIconOptions options) = 0;
  // nullptr when no icon with this id was built.
  virtual TrayIconPtr find_icon(std::string_view id) = 0;
};

}  // namespace shell
