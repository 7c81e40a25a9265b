/*
 * Turns the product and status words a page sends into what the tray shows, and builds and updates
 * that tray. The words become enum values first, and the tooltip, menu text, icon paths and theme
 * name are all composed from those. build_tray has to run before set_tray_state can have an
 * effect: it creates the items, the menu and the icon, then leaves the status item in TrayState,
 * where later updates find it. A left click and the show entry both lead to show_main_window.
 */
#include "tray.h"

#include <array>
#include <utility>

#include "embed_icons.h"

namespace quorvane {
namespace {

constexpr const char* kMainWindow = "main";

// Product part of the icon paths and theme names, so it has to match how the embedded files are
// named.
std::string_view product_slug(TrayProduct product) {
  return product == TrayProduct::Halvory ? "halvory" : "quorvane";
}

std::string_view status_slug(TrayStatus status) {
  switch (status) {
    case TrayStatus::Connecting:
      return "connecting";
    case TrayStatus::Recording:
      return "recording";
    case TrayStatus::Error:
      return "error";
    case TrayStatus::Idle:
      // Idle leaves the switch, so the return below also answers for a value outside the
      // enumerators.
      break;
  }
  return "idle";
}

// Linear search by exact path. Brotli entries are passed over because callers give the bytes to
// the PNG decoder as they are. No match yields an empty span.
std::span<const std::uint8_t> embedded_icon(std::string_view path) {
  for (const auto& file : qv::embedded::icons()) {
    if (file.path == path && !file.brotli) return file.data;
  }
  return {};
}

}  // namespace

// Never fails: an unknown or empty text selects Quorvane, so a page cannot put the tray into an
// undefined look.
TrayProduct tray_product(std::string_view text) {
  return text == "halvory" ? TrayProduct::Halvory : TrayProduct::Quorvane;
}

TrayStatus tray_status(std::string_view text) {
  if (text == "connecting") return TrayStatus::Connecting;
  if (text == "recording") return TrayStatus::Recording;
  if (text == "error") return TrayStatus::Error;
  return TrayStatus::Idle;
}

std::string_view display_name(TrayProduct product) {
  return product == TrayProduct::Halvory ? "Halvory" : "Quorvane";
}

std::string_view status_item_text(TrayStatus status) {
  switch (status) {
    case TrayStatus::Connecting:
      return "Connecting\u2026";
    case TrayStatus::Recording:
      return "Recording";
    case TrayStatus::Error:
      return "Needs attention";
    case TrayStatus::Idle:
      break;
  }
  return "Not recording";
}

std::string_view tooltip_word(TrayStatus status) {
  switch (status) {
    case TrayStatus::Connecting:
      return "connecting\u2026";
    case TrayStatus::Recording:
      return "recording";
    case TrayStatus::Error:
      return "needs attention";
    case TrayStatus::Idle:
      break;
  }
  return "idle";
}

std::string tray_tooltip(TrayProduct product, TrayStatus status) {
  std::string text(display_name(product));
  text += " \u2014 ";
  text += tooltip_word(status);
  return text;
}

// Halvory while recording, for example, looks up "tray/halvory-recording.png".
std::span<const std::uint8_t> tray_icon_png(TrayProduct product, TrayStatus status) {
  std::string path = "tray/";
  path += product_slug(product);
  path += '-';
  path += status_slug(status);
  path += ".png";
  return embedded_icon(path);
}

std::span<const std::uint8_t> tray_icon_png_on_dark(TrayProduct product, TrayStatus status) {
  if (status != TrayStatus::Idle) return {};
  std::string path = "tray/";
  path += product_slug(product);
  path += "-idle-light.png";
  return embedded_icon(path);
}

// Idle Quorvane gives "quorvane-desktop-quorvane-idle-symbolic": the first part is fixed, the
// second is the product.
std::string tray_icon_name(TrayProduct product, TrayStatus status) {
  if (status != TrayStatus::Idle) return {};
  std::string name = "quorvane-desktop-";
  name += product_slug(product);
  name += "-idle-symbolic";
  return name;
}

shell::ThemedIcon tray_themed_icon(TrayProduct product, TrayStatus status) {
  shell::ThemedIcon icon;
  icon.image = decode_or_fallback(tray_icon_png(product, status));
  // Tested before decoding, so that a state without a dark variant leaves on_dark at its default
  // instead of filling it with the fallback image.
  if (const auto dark = tray_icon_png_on_dark(product, status); !dark.empty()) {
    icon.on_dark = decode_or_fallback(dark);
  }
  icon.name = tray_icon_name(product, status);
  return icon;
}

shell::Image fallback_image() {
  return shell::Image{1, 1, std::vector<std::uint8_t>(4, 0)};
}

shell::Image decode_or_fallback(std::span<const std::uint8_t> png) {
  auto image = shell::decode_png(png);
  return image ? std::move(*image) : fallback_image();
}

Result<void> build_tray(shell::AppHandle& app) {
  // Looked up before anything is created, so a missing registration fails without leaving a
  // half-built tray.
  auto* state = app.state().get<TrayState>();
  if (state == nullptr) return capture::fail("tray state is not registered");
  auto& tray = app.tray();

  auto status_item =
      tray.create_item(kTrayStatusItem, std::string(status_item_text(TrayStatus::Idle)), false);
  if (!status_item) return std::unexpected(status_item.error());
  auto show_item = tray.create_item(kTrayShowItem, kTrayShowText, true);
  if (!show_item) return std::unexpected(show_item.error());
  auto quit_item = tray.create_item(kTrayQuitItem, kTrayQuitText, true);
  if (!quit_item) return std::unexpected(quit_item.error());

  auto menu = tray.create_menu({*status_item, shell::Separator{}, *show_item, *quit_item});
  if (!menu) return std::unexpected(menu.error());

  shell::TrayIconOptions options;
  options.id = kTrayIconId;
  auto look = tray_themed_icon(TrayProduct::Quorvane, TrayStatus::Idle);
  options.icon = std::move(look.image);
  options.icon_on_dark = std::move(look.on_dark);
  options.icon_name = std::move(look.name);
  options.icon_theme_path = tray_icon_theme_path();
  options.tooltip = tray_tooltip(TrayProduct::Quorvane, TrayStatus::Idle);
  options.menu = *menu;
  options.menu_on_left_click = false;
  // Both handlers hold `app` by reference, so it must outlive the icon.
  options.on_menu = [&app](std::string_view id) { on_tray_menu(app, id); };
  options.on_icon = [&app](const shell::IconEvent& event) { on_tray_icon(app, event); };
  auto icon = tray.build_icon(std::move(options));
  if (!icon) return std::unexpected(icon.error());

  // Comes last, once the icon exists: every failure above returns with the slot still empty.
  state->with_status_item([&](std::optional<shell::MenuItemPtr>& slot) { slot = *status_item; });
  return {};
}

void set_tray_state(shell::AppHandle& app, std::string_view product, std::string_view status) {
  const TrayProduct which = tray_product(product);
  const TrayStatus now = tray_status(status);

  // The icon and the status item are updated independently, so a missing icon does not keep the
  // menu text from changing.
  if (auto icon = app.tray().find_icon(kTrayIconId)) {
    (void)icon->set_themed_icon(tray_themed_icon(which, now));
    (void)icon->set_tooltip(tray_tooltip(which, now));
  }
  if (auto* state = app.state().get<TrayState>()) {
    // Runs with the TrayState lock held. The mutex is not recursive, so nothing called here may
    // enter with_status_item again. The slot can be absent or hold a null handle, and both are
    // tested.
    state->with_status_item([&](std::optional<shell::MenuItemPtr>& item) {
      if (item && *item) (void)(*item)->set_text(status_item_text(now));
    });
  }
}

void show_main_window(shell::AppHandle& app) {
  shell::Window* window = app.window(kMainWindow);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

// Other ids, the status item's included, do nothing.
void on_tray_menu(shell::AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayShowItem) {
    show_main_window(app);
  } else if (item_id == kTrayQuitItem) {
    app.exit(0);
  }
}

void on_tray_icon(shell::AppHandle& app, const shell::IconEvent& event) {
  // Acts on the release only, so the press and release of one left click show the window once.
  if (event.kind == shell::IconEventKind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace quorvane
