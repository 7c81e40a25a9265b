#pragma once
// The Windows tray facility: notification-area icons (Shell_NotifyIconW) owned by a hidden window
// of the thread that creates the facility (the UI thread), their popup menus and their mouse
// events. The window's messages are handled by whatever message loop that thread runs.
// Private to the shell; the Windows tests reach the native handles through it.
#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.h"

namespace shell::win32 {

// The message each icon sends its window (NOTIFYICON_VERSION_4 layout: LOWORD(lParam) is the
// event, HIWORD(lParam) the icon's number, wParam the anchor point).
inline constexpr UINT kTrayCallback = WM_APP + 1;

class Win32Tray : public TrayFacility {
 public:
  // Creates the hidden window on the calling thread, which must run a message loop and is the
  // one to destroy the facility (icons are removed and the window destroyed with it).
  // `title`: the name of its hidden window (the application's name). `notify` stands in for
  // Shell_NotifyIconW (tests); null: the shell's own.
  using NotifyIcon = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
  [[nodiscard]] static Result<std::unique_ptr<Win32Tray>> create(std::string_view title = {},
                                                                 NotifyIcon notify = nullptr);

  // The hidden window that receives the icons' and the menus' messages.
  virtual HWND window() const = 0;
  // The number that icon `id` carries in its messages (its NOTIFYICONDATA uID), or 0.
  virtual UINT icon_number(std::string_view id) const = 0;
  // The native popup menu of a menu this facility made, and the command id of one of its items.
  virtual HMENU native_menu(const Menu& menu) const = 0;
  // The native popup menu an icon shows, or nullptr.
  virtual HMENU icon_menu(const TrayIcon& icon) const = 0;
  virtual UINT command_id(const MenuItem& item) const = 0;
  // The icon image and the tooltip an icon currently shows.
  virtual HICON native_icon(const TrayIcon& icon) const = 0;
  virtual std::wstring tooltip(const TrayIcon& icon) const = 0;
};

}  // namespace shell::win32
