// Notification-area icons on Windows. One hidden top-level window per facility receives the
// icons' callback messages, the menus' WM_COMMAND and the shell's "TaskbarCreated" broadcast
// (a restarted shell forgets every icon: they are added again). Everything native is touched on
// the window's thread only; changes asked for on other threads are queued and carried over by a
// posted message.
#include "win32/win32_tray.h"

#include "base/win32_text.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell::win32 {
namespace {

using base::win::to_wide;

constexpr UINT kRunQueued = WM_APP + 2;
constexpr UINT kFirstCommand = 1000;
constexpr wchar_t kClassName[] = L"ShellTrayWindow";

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;
struct GdiDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using BitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiDeleter>;
struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using MenuHandle = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// A 32-bit icon with straight alpha from RGBA rows.
// A menu shows "&" as the mark of the next letter's shortcut; a text is shown as it is written.
std::wstring menu_label(std::string_view text) {
  std::wstring out;
  for (const wchar_t c : to_wide(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

IconHandle make_icon(const Image& image) {
  if (!image.valid()) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  BitmapHandle color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (!color || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // The mask is read where alpha is not (old displays, some drag images): set for each fully
  // transparent pixel, clear for the rest. Rows of a monochrome bitmap are padded to 16 bits.
  const std::size_t stride = (std::size_t{image.width} + 15) / 16 * 2;
  std::vector<std::uint8_t> mask_bits(stride * image.height, 0);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      if (image.rgba[(y * image.width + x) * 4 + 3] == 0) {
        mask_bits[y * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  BitmapHandle mask(CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1,
                                 1, mask_bits.data()));
  if (!mask) return nullptr;
  ICONINFO info{TRUE, 0, 0, mask.get(), color.get()};
  return IconHandle(CreateIconIndirect(&info));
}

// The taskbar's shade, from the user's "system uses light theme" setting (0: dark). Without the
// setting (older Windows, a profile that never chose) the shade is not known and icons show their
// ordinary picture.
bool taskbar_is_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  const LSTATUS status = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return status == ERROR_SUCCESS && light == 0;
}

class Tray;

// Shared by a tray and everything it hands out; cleared when the tray goes, so late calls on
// handles fail instead of touching a dead window.
struct Owner {
  std::mutex mutex;
  Tray* tray = nullptr;  // guarded by mutex
};

class Win32MenuItem final : public MenuItem, public std::enable_shared_from_this<Win32MenuItem> {
 public:
  Win32MenuItem(std::shared_ptr<Owner> owner, std::string id, std::string text, bool enabled,
                UINT command)
      : owner_(std::move(owner)),
        id_(std::move(id)),
        text_(std::move(text)),
        enabled_(enabled),
        command_(command) {}
  const std::string& id() const override { return id_; }
  bool set_text(std::string_view text) override;

  std::shared_ptr<Owner> owner_;
  std::string id_;
  std::string text_;  // as first given; the menus hold the current text
  bool enabled_;
  UINT command_;
  std::vector<HMENU> menus;  // the menus showing it (tray thread only)
};

class Win32Menu final : public Menu {
 public:
  MenuHandle handle{CreatePopupMenu()};
  std::vector<std::shared_ptr<Win32MenuItem>> items;
};

class Win32Icon final : public TrayIcon, public std::enable_shared_from_this<Win32Icon> {
 public:
  Win32Icon(std::shared_ptr<Owner> owner, TrayIconOptions options, UINT number)
      : owner_(std::move(owner)), options_(std::move(options)), number_(number) {}
  const std::string& id() const override { return options_.id; }
  bool set_icon(Image icon) override;
  bool set_themed_icon(ThemedIcon icon) override;
  bool set_tooltip(std::string_view text) override;

  // The picture for the taskbar's shade (the icon name means nothing here).
  const Image& picture(bool dark) const {
    return dark && options_.icon_on_dark.valid() ? options_.icon_on_dark : options_.icon;
  }

  std::shared_ptr<Owner> owner_;
  TrayIconOptions options_;  // icon and icon_on_dark: what it shows now (tray thread only)
  UINT number_;
  IconHandle image;    // tray thread only
  std::wstring tip;    // tray thread only
  bool shown = false;  // added to the notification area (tray thread only)
};

class Tray final : public Win32Tray {
 public:
  Tray(HWND window, NotifyIcon notify)
      : window_(window), notify_(notify), thread_(GetCurrentThreadId()) {
    owner_->tray = this;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  ~Tray() override {
    {
      std::lock_guard lock(owner_->mutex);
      owner_->tray = nullptr;
    }
    for (auto& [id, icon] : icons_) remove(*icon);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }

  // --- TrayFacility ---------------------------------------------------------------------------

  Result<MenuItemPtr> create_item(std::string id, std::string text, bool enabled) override {
    auto item = std::make_shared<Win32MenuItem>(owner_, std::move(id), std::move(text), enabled,
                                                next_command_++);
    items_[item->command_] = item;
    return item;
  }

  Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) override {
    auto menu = std::make_shared<Win32Menu>();
    if (!menu->handle) return base::fail("menu failed: CreatePopupMenu");
    for (const auto& entry : entries) {
      if (std::holds_alternative<Separator>(entry)) {
        if (!AppendMenuW(menu->handle.get(), MF_SEPARATOR, 0, nullptr)) {
          return base::fail("menu failed: AppendMenuW");
        }
        continue;
      }
      auto item = std::dynamic_pointer_cast<Win32MenuItem>(std::get<MenuItemPtr>(entry));
      auto mine = item ? items_.find(item->command_) : items_.end();
      if (mine == items_.end() || mine->second != item) {
        return base::fail("menu failed: item does not belong to this tray");
      }
      const std::wstring text = menu_label(item->text_);
      const UINT flags = MF_STRING | (item->enabled_ ? MF_ENABLED : MF_GRAYED);
      if (!AppendMenuW(menu->handle.get(), flags, item->command_, text.c_str())) {
        return base::fail("menu failed: AppendMenuW");
      }
      item->menus.push_back(menu->handle.get());
      menu->items.push_back(item);
    }
    return menu;
  }

  Result<TrayIconPtr> build_icon(TrayIconOptions options) override {
    if (!options.icon.valid()) return base::fail("tray icon failed: invalid image");
    if (options.menu && !dynamic_cast<Win32Menu*>(options.menu.get())) {
      return base::fail("tray icon failed: menu does not belong to this tray");
    }
    if (icons_.contains(options.id)) {
      return base::fail("tray icon `" + options.id + "` already exists");
    }
    auto icon = std::make_shared<Win32Icon>(owner_, std::move(options), next_icon_++);
    icon->image = make_icon(icon->picture(dark_));
    if (!icon->image) return base::fail("tray icon failed: the image cannot be made an icon");
    icon->tip = to_wide(icon->options_.tooltip);
    // Refused while the taskbar is not up (at logon, while the shell restarts): the icon is kept
    // and added when the shell broadcasts "TaskbarCreated".
    add(*icon);
    std::lock_guard lock(icons_mutex_);
    icons_.emplace(icon->options_.id, icon);
    return icon;
  }

  TrayIconPtr find_icon(std::string_view id) override {
    std::lock_guard lock(icons_mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
  }

  // --- Win32Tray --------------------------------------------------------------------------------

  HWND window() const override { return window_; }
  UINT icon_number(std::string_view id) const override {
    auto it = icons_.find(id);
    return it == icons_.end() ? 0 : it->second->number_;
  }
  HMENU native_menu(const Menu& menu) const override {
    auto* m = dynamic_cast<const Win32Menu*>(&menu);
    return m ? m->handle.get() : nullptr;
  }
  HMENU icon_menu(const TrayIcon& icon) const override {
    auto* i = dynamic_cast<const Win32Icon*>(&icon);
    return i && i->options_.menu ? native_menu(*i->options_.menu) : nullptr;
  }
  UINT command_id(const MenuItem& item) const override {
    auto* i = dynamic_cast<const Win32MenuItem*>(&item);
    return i ? i->command_ : 0;
  }
  HICON native_icon(const TrayIcon& icon) const override {
    auto* i = dynamic_cast<const Win32Icon*>(&icon);
    return i ? i->image.get() : nullptr;
  }
  std::wstring tooltip(const TrayIcon& icon) const override {
    auto* i = dynamic_cast<const Win32Icon*>(&icon);
    return i ? i->tip : std::wstring();
  }

  // --- changes from handles -------------------------------------------------------------------

  // Runs `change` on the tray thread: at once when called there, else queued and posted.
  bool on_tray_thread(std::function<bool()> change) {
    if (GetCurrentThreadId() == thread_) return change();
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(change));
    }
    return PostMessageW(window_, kRunQueued, 0, 0) != FALSE;
  }

  bool apply_text(Win32MenuItem& item, const std::wstring& text) {
    bool ok = !item.menus.empty();
    for (HMENU menu : item.menus) {
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING;
      info.dwTypeData = const_cast<wchar_t*>(text.c_str());
      ok = SetMenuItemInfoW(menu, item.command_, FALSE, &info) && ok;
    }
    return ok;
  }

  bool apply_icon(Win32Icon& icon, ThemedIcon look) {
    IconHandle made = make_icon(look.on_dark.valid() && dark_ ? look.on_dark : look.image);
    if (!made) return false;
    std::swap(icon.image, made);
    icon.options_.icon = std::move(look.image);
    icon.options_.icon_on_dark = std::move(look.on_dark);
    return modify(icon, NIF_ICON);
  }

  // The user switched the taskbar between light and dark: every icon with a picture for each
  // shows the other one, at once.
  void follow_taskbar() {
    const bool dark = taskbar_is_dark();
    if (dark == dark_) return;
    dark_ = dark;
    for (auto& [id, icon] : icons_) {
      if (!icon->options_.icon_on_dark.valid()) continue;
      if (IconHandle made = make_icon(icon->picture(dark_))) {
        std::swap(icon->image, made);
        modify(*icon, NIF_ICON);
      }
    }
  }

  bool apply_tooltip(Win32Icon& icon, std::wstring tip) {
    icon.tip = std::move(tip);
    return modify(icon, NIF_TIP | NIF_SHOWTIP);
  }

  // --- the window -------------------------------------------------------------------------------

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_) {
      for (auto& [id, icon] : icons_) add(*icon);
      return 0;
    }
    switch (message) {
      case kTrayCallback:
        icon_message(HIWORD(lparam), LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0) menu_command(LOWORD(wparam));
        return 0;
      case kRunQueued:
        run_queued();
        return 0;
      case WM_SETTINGCHANGE:
        // Sent to every top-level window; "ImmersiveColorSet" names a theme change, but the
        // setting is cheap to read whatever changed.
        follow_taskbar();
        return DefWindowProcW(window_, message, wparam, lparam);
      default:
        return DefWindowProcW(window_, message, wparam, lparam);
    }
  }

 private:
  static int GET_X_LPARAM(WPARAM v) { return static_cast<int>(static_cast<short>(LOWORD(v))); }
  static int GET_Y_LPARAM(WPARAM v) { return static_cast<int>(static_cast<short>(HIWORD(v))); }

  NOTIFYICONDATAW data(const Win32Icon& icon, UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = icon.number_;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = icon.image.get();
    // The shell shows at most 127 characters.
    wcsncpy(nid.szTip, icon.tip.c_str(), std::size(nid.szTip) - 1);
    return nid;
  }

  bool add(Win32Icon& icon) {
    NOTIFYICONDATAW nid = data(icon, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    icon.shown = notify_(NIM_ADD, &nid) != FALSE;
    if (icon.shown) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      notify_(NIM_SETVERSION, &nid);
    }
    return icon.shown;
  }

  bool modify(const Win32Icon& icon, UINT flags) {
    // Not in the notification area yet: the change is kept and shows when the icon is added.
    if (!icon.shown) return true;
    NOTIFYICONDATAW nid = data(icon, flags);
    return notify_(NIM_MODIFY, &nid) != FALSE;
  }

  void remove(Win32Icon& icon) {
    if (!icon.shown) return;
    NOTIFYICONDATAW nid = data(icon, 0);
    notify_(NIM_DELETE, &nid);
    icon.shown = false;
  }

  Win32Icon* icon_by_number(UINT number) {
    for (auto& [id, icon] : icons_) {
      if (icon->number_ == number) return icon.get();
    }
    return nullptr;
  }

  void icon_message(UINT number, UINT event, int x, int y) {
    Win32Icon* icon = icon_by_number(number);
    if (icon == nullptr) return;
    // Holds the icon while its handlers run: a handler may end the application.
    const auto keep = icons_.at(icon->options_.id);
    IconEvent e;
    switch (event) {
      case WM_LBUTTONDOWN:
        e = {IconEventKind::Click, MouseButton::Left, ButtonState::Down};
        break;
      case WM_LBUTTONUP:
        e = {IconEventKind::Click, MouseButton::Left, ButtonState::Up};
        break;
      case WM_RBUTTONDOWN:
        e = {IconEventKind::Click, MouseButton::Right, ButtonState::Down};
        break;
      case WM_RBUTTONUP:
        e = {IconEventKind::Click, MouseButton::Right, ButtonState::Up};
        break;
      case WM_MBUTTONDOWN:
        e = {IconEventKind::Click, MouseButton::Middle, ButtonState::Down};
        break;
      case WM_MBUTTONUP:
        e = {IconEventKind::Click, MouseButton::Middle, ButtonState::Up};
        break;
      case WM_LBUTTONDBLCLK:
        e = {IconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up};
        break;
      case WM_RBUTTONDBLCLK:
        e = {IconEventKind::DoubleClick, MouseButton::Right, ButtonState::Up};
        break;
      case WM_MOUSEMOVE:
        e = {IconEventKind::Move, MouseButton::None, ButtonState::Up};
        break;
      case NIN_POPUPOPEN:
        e = {IconEventKind::Enter, MouseButton::None, ButtonState::Up};
        break;
      case NIN_POPUPCLOSE:
        e = {IconEventKind::Leave, MouseButton::None, ButtonState::Up};
        break;
      case WM_CONTEXTMENU:
        // The shell's context-menu request (right click, or the keyboard).
        show_menu(*icon, x, y);
        return;
      default:
        return;  // NIN_SELECT and the keyboard's selection duplicate the clicks
    }
    if (icon->options_.on_icon) icon->options_.on_icon(e);
    if (icon->options_.menu_on_left_click && e.button == MouseButton::Left &&
        e.kind == IconEventKind::Click && e.state == ButtonState::Up) {
      show_menu(*icon, x, y);
    }
  }

  void show_menu(Win32Icon& icon, int x, int y) {
    auto* menu = dynamic_cast<Win32Menu*>(icon.options_.menu.get());
    if (menu == nullptr) return;
    menu_owner_ = &icon;
    // The menu closes when the user clicks elsewhere only if the window is in the foreground;
    // the empty message afterwards lets a second click open it again.
    SetForegroundWindow(window_);
    TrackPopupMenuEx(menu->handle.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
  }

  void menu_command(UINT command) {
    auto it = items_.find(command);
    if (it == items_.end()) return;
    const auto item = it->second;
    // A disabled item never reports, whatever sent the command.
    for (HMENU menu : item->menus) {
      if (GetMenuState(menu, command, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) return;
    }
    // The icon whose menu was opened last; with one icon, the icon showing this item.
    Win32Icon* icon = menu_owner_;
    if (icon == nullptr) {
      for (auto& [id, candidate] : icons_) {
        auto* menu = dynamic_cast<Win32Menu*>(candidate->options_.menu.get());
        if (menu && std::find(item->menus.begin(), item->menus.end(), menu->handle.get()) !=
                        item->menus.end()) {
          icon = candidate.get();
        }
      }
    }
    if (icon == nullptr || !icon->options_.on_menu) return;
    const auto keep = icons_.at(icon->options_.id);
    icon->options_.on_menu(item->id_);
  }

  void run_queued() {
    std::deque<std::function<bool()>> work;
    {
      std::lock_guard lock(queue_mutex_);
      work.swap(queue_);
    }
    for (auto& change : work) change();
  }

  HWND window_;
  NotifyIcon notify_;
  DWORD thread_;
  UINT taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  bool dark_ = taskbar_is_dark();  // the taskbar's shade as last read (tray thread only)
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  UINT next_command_ = kFirstCommand;
  UINT next_icon_ = 1;
  std::map<UINT, std::shared_ptr<Win32MenuItem>> items_;  // by command id (tray thread)
  mutable std::mutex icons_mutex_;  // guards icons_ against find_icon from other threads
  std::map<std::string, std::shared_ptr<Win32Icon>, std::less<>> icons_;
  Win32Icon* menu_owner_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<std::function<bool()>> queue_;  // guarded by queue_mutex_
};

// Runs `change` against the live tray of `owner`, on the tray's thread.
template <class Change>
bool with_tray(const std::shared_ptr<Owner>& owner, Change change) {
  std::lock_guard lock(owner->mutex);
  if (owner->tray == nullptr) return false;
  Tray* tray = owner->tray;
  std::weak_ptr<Owner> weak = owner;
  return tray->on_tray_thread([weak, change]() mutable {
    auto alive = weak.lock();
    if (!alive) return false;
    // On the tray thread the tray cannot go away under this call.
    Tray* t = alive->tray;
    return t != nullptr && change(*t);
  });
}

bool Win32MenuItem::set_text(std::string_view text) {
  return with_tray(owner_, [self = shared_from_this(), text = menu_label(text)](Tray& tray) {
    return tray.apply_text(*self, text);
  });
}

bool Win32Icon::set_icon(Image icon) {
  ThemedIcon look;
  look.image = std::move(icon);
  return set_themed_icon(std::move(look));
}

bool Win32Icon::set_themed_icon(ThemedIcon icon) {
  if (!icon.image.valid()) return false;
  return with_tray(owner_, [self = shared_from_this(), icon = std::move(icon)](Tray& tray) mutable {
    return tray.apply_icon(*self, std::move(icon));
  });
}

bool Win32Icon::set_tooltip(std::string_view text) {
  return with_tray(owner_, [self = shared_from_this(), text = to_wide(text)](Tray& tray) mutable {
    return tray.apply_tooltip(*self, std::move(text));
  });
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return tray->handle(message, wparam, lparam);
}

}  // namespace

Result<std::unique_ptr<Win32Tray>> Win32Tray::create(std::string_view title, NotifyIcon notify) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = kClassName;
  // Registered once per process; a second facility reuses the class.
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::fail("tray failed: RegisterClassExW");
  }
  // A top-level window that is never shown (a message-only window would miss the shell's
  // "TaskbarCreated" broadcast).
  const std::wstring name = to_wide(title);
  HWND window = CreateWindowExW(0, kClassName, name.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) return base::fail("tray failed: CreateWindowExW");
  return std::unique_ptr<Win32Tray>(
      std::make_unique<Tray>(window, notify != nullptr ? notify : &Shell_NotifyIconW));
}

}  // namespace shell::win32
