#pragma once
// The tray presence: one icon with a tooltip and a four-entry menu showing which product the
// helper serves and the capture status its page reports. Pages change it only through
// `set_tray_state`; the capture itself never touches the tray.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/fatal.h"
#include "capture/result.h"
#include "shell/app.h"
#include "shell/tray.h"

namespace quorvane {

using capture::Result;

inline constexpr const char* kTrayStateLock = "tray state lock";

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayStatusItem = "tray-status";
inline constexpr const char* kTrayShowItem = "tray-show";
inline constexpr const char* kTrayQuitItem = "tray-quit";
inline constexpr const char* kTrayShowText = "Show Window";
inline constexpr const char* kTrayQuitText = "Quit Quorvane";

enum class TrayProduct { Quorvane, Halvory };
enum class TrayStatus { Idle, Connecting, Recording, Error };

// Exact, case-sensitive: "halvory" is Halvory, every other text Quorvane.
TrayProduct tray_product(std::string_view text);
// Exact, case-sensitive: "connecting", "recording", "error"; every other text Idle.
TrayStatus tray_status(std::string_view text);

std::string_view display_name(TrayProduct product);
std::string_view status_item_text(TrayStatus status);  // "Not recording", "Connecting…", ...
std::string_view tooltip_word(TrayStatus status);      // "idle", "connecting…", ...
// "<display name> — <tooltip word>".
std::string tray_tooltip(TrayProduct product, TrayStatus status);

// The embedded 44 × 44 PNG of one (product, status).
std::span<const std::uint8_t> tray_icon_png(TrayProduct product, TrayStatus status);
// The variant shown instead on dark panels: the idle mark in white (same size and format).
// Empty for the coloured states, which read on either shade.
std::span<const std::uint8_t> tray_icon_png_on_dark(TrayProduct product, TrayStatus status);
// The icon's name in the desktop's icon theme: the idle mark's symbolic icon, which panels that
// draw by name recolour to their own foreground. Empty for the coloured states: those panels
// show their pixmap.
std::string tray_icon_name(TrayProduct product, TrayStatus status);
// All of the above, decoded (the fallback image for what does not decode).
shell::ThemedIcon tray_themed_icon(TrayProduct product, TrayStatus status);
// The folder beside the program that holds the themed icons when it runs from its build tree
// (share/icons next to its bin or build folder); empty when there is none or the platform has
// no icon themes.
std::string tray_icon_theme_path();
// 1 × 1, all zero: stands in for an image that does not decode.
shell::Image fallback_image();
// `png` decoded to RGBA, or the fallback image.
shell::Image decode_or_fallback(std::span<const std::uint8_t> png);

// Managed state: the handle of the menu's status item, absent until `build_tray` stores it.
class TrayState {
 public:
  // Runs `f(status_item)` under the lock. A poisoned lock is the fatal error kTrayStateLock; an
  // exception leaving `f` marks the lock poisoned for good and goes on to the caller.
  template <class F>
  decltype(auto) with_status_item(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) capture::fatal(kTrayStateLock);
    try {
      return f(status_item_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<shell::MenuItemPtr> status_item_;  // guarded by mutex_
  bool poisoned_ = false;                          // guarded by mutex_; never cleared
};

// Builds the menu and the icon "main" (Quorvane / idle) and stores the status item in the
// application's TrayState. Fails with the first error of the tray facility; nothing is stored
// then. Called once, at the end of setup, on the UI thread.
[[nodiscard]] Result<void> build_tray(shell::AppHandle& app);

// Body of the command: rewrites icon, tooltip and status item from its arguments. Every failure
// to change the tray is dropped; before `build_tray` it changes nothing.
void set_tray_state(shell::AppHandle& app, std::string_view product, std::string_view status);

// Shows, unminimises and focuses the window `main`; each step runs whatever the one before did.
// Nothing when there is no such window.
void show_main_window(shell::AppHandle& app);

// The handlers `build_tray` installs on the icon.
void on_tray_menu(shell::AppHandle& app, std::string_view item_id);
void on_tray_icon(shell::AppHandle& app, const shell::IconEvent& event);

}  // namespace quorvane
