// The Windows tray facility on wine's notification area, driven the way the shell drives it:
// the program's own tray module builds its icon and menu, and the tests send the hidden window
// the messages a click on the icon or a menu choice sends it.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <thread>

#include "shell/state.h"
#include "tray.h"
#include "win32/win32_tray.h"

namespace {

using shell::win32::kTrayCallback;
using shell::win32::Win32Tray;

class RecordingWindow final : public shell::Window {
 public:
  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("set_focus"); }
  void clear_browsing_data() override { record("clear_browsing_data"); }
  std::vector<std::string> calls;

 private:
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

class TrayApp final : public shell::AppHandle {
 public:
  explicit TrayApp(Win32Tray& tray) : tray_(tray) {
    state_.manage(std::make_shared<quorvane::TrayState>());
  }
  shell::StateMap& state() override { return state_; }
  shell::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &window_ : nullptr;
  }
  shell::TrayFacility& tray() override { return tray_; }
  void exit(int code) override { exits.push_back(code); }
  shell::Result<void> restart() override { return {}; }

  RecordingWindow window_;
  bool has_window = true;
  std::vector<int> exits;

 private:
  shell::StateMap state_;
  Win32Tray& tray_;
};

std::wstring menu_text(HMENU menu, UINT position) {
  wchar_t text[128] = {};
  GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
  return text;
}

// The RGBA pixels of an icon, read back from the system's copy of its colour bitmap.
shell::Image icon_pixels(HICON icon) {
  ICONINFO info{};
  shell::Image image;
  if (!GetIconInfo(icon, &info)) return image;
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(std::size_t(bm.bmWidth) * bm.bmHeight * 4);
  HDC dc = GetDC(nullptr);
  GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, bgra.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  image.width = bm.bmWidth;
  image.height = bm.bmHeight;
  image.rgba = bgra;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    image.rgba[i] = bgra[i + 2];
    image.rgba[i + 2] = bgra[i];
  }
  return image;
}

void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class Win32TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Win32Tray::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    tray_ = std::move(*made);
    app_ = std::make_unique<TrayApp>(*tray_);
    auto built = quorvane::build_tray(*app_);
    ASSERT_TRUE(built.has_value()) << built.error();
    icon_ = tray_->find_icon("main");
    ASSERT_NE(icon_, nullptr);
    number_ = tray_->icon_number("main");
    menu_ = tray_->icon_menu(*icon_);
    ASSERT_NE(menu_, nullptr);
  }
  void TearDown() override {
    icon_.reset();
    app_.reset();
    tray_.reset();
  }
  LRESULT icon_message(UINT event) {
    return SendMessageW(tray_->window(), kTrayCallback, MAKEWPARAM(10, 10),
                        MAKELPARAM(event, number_));
  }
  UINT command(std::string_view item_text) {
    for (int i = 0; i < GetMenuItemCount(menu_); ++i) {
      std::wstring text = menu_text(menu_, i);
      if (std::string(text.begin(), text.end()) == item_text) return GetMenuItemID(menu_, i);
    }
    return 0;
  }

  std::unique_ptr<Win32Tray> tray_;
  std::unique_ptr<TrayApp> app_;
  shell::TrayIconPtr icon_;
  UINT number_ = 0;
  HMENU menu_ = nullptr;
};

TEST_F(Win32TrayTest, BuiltWithTheIdleQuorvaneIconTooltipAndMenu) {
  ASSERT_EQ(GetMenuItemCount(menu_), 4);
  EXPECT_EQ(menu_text(menu_, 0), L"Not recording");
  EXPECT_TRUE(GetMenuState(menu_, 0, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_TRUE(GetMenuState(menu_, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(menu_text(menu_, 2), L"Show Window");
  EXPECT_EQ(menu_text(menu_, 3), L"Quit Quorvane");
  EXPECT_FALSE(GetMenuState(menu_, 2, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(menu_, 3, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_EQ(tray_->tooltip(*icon_), L"Quorvane \u2014 idle");
  const auto want = quorvane::decode_or_fallback(
      quorvane::tray_icon_png(quorvane::TrayProduct::Quorvane, quorvane::TrayStatus::Idle));
  ASSERT_EQ(want.width, 44u);
  EXPECT_EQ(icon_pixels(tray_->native_icon(*icon_)), want);
}

TEST_F(Win32TrayTest, LeftClickReleaseShowsTheWindowOtherEventsDoNothing) {
  for (UINT event : {UINT(WM_LBUTTONDOWN), UINT(WM_RBUTTONDOWN), UINT(WM_RBUTTONUP),
                     UINT(WM_MBUTTONUP), UINT(WM_LBUTTONDBLCLK), UINT(WM_MOUSEMOVE),
                     UINT(NIN_POPUPOPEN), UINT(NIN_POPUPCLOSE), UINT(NIN_SELECT)}) {
    icon_message(event);
  }
  EXPECT_TRUE(app_->window_.calls.empty());
  icon_message(WM_LBUTTONUP);
  EXPECT_EQ(app_->window_.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  // Without the window nothing happens.
  app_->window_.calls.clear();
  app_->has_window = false;
  icon_message(WM_LBUTTONUP);
  EXPECT_TRUE(app_->window_.calls.empty());
}

TEST_F(Win32TrayTest, MenuChoices) {
  const HWND window = tray_->window();
  // The disabled status item reports nothing.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(command("Not recording"), 0), 0);
  EXPECT_TRUE(app_->window_.calls.empty());
  EXPECT_TRUE(app_->exits.empty());
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(command("Show Window"), 0), 0);
  EXPECT_EQ(app_->window_.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app_->exits.empty());
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(command("Quit Quorvane"), 0), 0);
  EXPECT_EQ(app_->exits, std::vector<int>{0});
}

// Watches the tray window for the menu loop (a subclass that forwards everything) and ends
// the loop shortly after it began.
bool g_menu_opened = false;
WNDPROC g_tray_proc = nullptr;
LRESULT CALLBACK watch_menu(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITMENUPOPUP) {
    g_menu_opened = true;
    PostMessageW(window, WM_CANCELMODE, 0, 0);
  }
  return CallWindowProcW(g_tray_proc, window, message, wparam, lparam);
}
void CALLBACK end_menu(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  EndMenu();
}

TEST_F(Win32TrayTest, RightClickOpensTheMenuLeftClickDoesNot) {
  const HWND window = tray_->window();
  g_tray_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watch_menu)));
  g_menu_opened = false;
  icon_message(WM_LBUTTONUP);
  pump_messages();
  EXPECT_FALSE(g_menu_opened);

  // The menu loop runs inside this call; a timer ends it should the posted cancel not.
  const UINT_PTR timer = SetTimer(nullptr, 0, 500, end_menu);
  icon_message(WM_CONTEXTMENU);
  KillTimer(nullptr, timer);
  EXPECT_TRUE(g_menu_opened);
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_tray_proc));
}

TEST_F(Win32TrayTest, StateChangesFromTheCommandThread) {
  // Commands run on another thread than the tray's: the changes are carried over.
  std::thread command([&] { quorvane::set_tray_state(*app_, "halvory", "recording"); });
  command.join();
  EXPECT_EQ(menu_text(menu_, 0), L"Not recording");  // not yet: waits for the tray's thread
  pump_messages();
  EXPECT_EQ(menu_text(menu_, 0), L"Recording");
  EXPECT_EQ(menu_text(menu_, 3), L"Quit Quorvane");
  EXPECT_EQ(tray_->tooltip(*icon_), L"Halvory \u2014 recording");
  EXPECT_EQ(icon_pixels(tray_->native_icon(*icon_)),
            quorvane::decode_or_fallback(quorvane::tray_icon_png(quorvane::TrayProduct::Halvory,
                                                                 quorvane::TrayStatus::Recording)));

  // On the tray's own thread they apply at once.
  quorvane::set_tray_state(*app_, "quorvane", "connecting");
  EXPECT_EQ(menu_text(menu_, 0), L"Connecting\u2026");
  EXPECT_EQ(tray_->tooltip(*icon_), L"Quorvane \u2014 connecting\u2026");
  quorvane::set_tray_state(*app_, "Halvory", "ERROR");
  EXPECT_EQ(menu_text(menu_, 0), L"Not recording");
  EXPECT_EQ(tray_->tooltip(*icon_), L"Quorvane \u2014 idle");
}

TEST_F(Win32TrayTest, FacilityRefusals) {
  // A second icon with the same id, an invalid image, a menu item from elsewhere.
  shell::TrayIconOptions again;
  again.id = "main";
  again.icon = quorvane::fallback_image();
  auto second = tray_->build_icon(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "tray icon `main` already exists");
  shell::TrayIconOptions empty;
  empty.id = "other";
  EXPECT_FALSE(tray_->build_icon(empty).has_value());
  EXPECT_FALSE(icon_->set_icon(shell::Image{}));

  auto other = Win32Tray::create();
  ASSERT_TRUE(other.has_value());
  auto foreign = (*other)->create_item("x", "X", true);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(tray_->create_menu({*foreign}).has_value());

  // Handles outliving their tray fail instead of touching it.
  auto item = (*other)->create_item("y", "Y", true);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE((*other)->create_menu({*item}).has_value());
  other->reset();
  EXPECT_FALSE((*item)->set_text("Z"));
}

// Menu texts are shown as written: an ampersand is no shortcut mark.
TEST_F(Win32TrayTest, MenuTextsKeepTheirAmpersands) {
  auto item = tray_->create_item("amp", "Rock & Roll", true);
  ASSERT_TRUE(item.has_value());
  auto menu = tray_->create_menu({*item});
  ASSERT_TRUE(menu.has_value());
  shell::TrayIconOptions options;
  options.id = "amp";
  options.icon = quorvane::fallback_image();
  options.menu = *menu;
  auto icon = tray_->build_icon(options);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  pump_messages();
  HMENU native = tray_->icon_menu(**icon);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(menu_text(native, 0), L"Rock && Roll");
  ASSERT_TRUE((*item)->set_text("A&B && C"));
  pump_messages();
  EXPECT_EQ(menu_text(native, 0), L"A&&B &&&& C");
}

// The icon's mask has defined contents: set exactly where the image is fully transparent.
TEST_F(Win32TrayTest, IconMaskFollowsTransparency) {
  shell::Image image{20, 3, std::vector<std::uint8_t>(20 * 3 * 4, 255)};
  const std::pair<int, int> clear[] = {{0, 0}, {7, 0}, {8, 1}, {19, 2}, {15, 2}};
  for (auto [x, y] : clear) image.rgba[(y * 20 + x) * 4 + 3] = 0;
  image.rgba[(1 * 20 + 3) * 4 + 3] = 1;  // nearly transparent still counts as drawn
  ASSERT_TRUE(icon_->set_icon(image));
  pump_messages();
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(tray_->native_icon(*icon_), &info));
  BITMAP bm{};
  GetObjectW(info.hbmMask, sizeof bm, &bm);
  ASSERT_EQ(bm.bmWidth, 20);
  ASSERT_EQ(bm.bmHeight, 3);
  std::vector<std::uint8_t> bits(std::size_t(bm.bmWidthBytes) * bm.bmHeight);
  GetBitmapBits(info.hbmMask, static_cast<LONG>(bits.size()), bits.data());
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 20; ++x) {
      const bool set = bits[std::size_t(y) * bm.bmWidthBytes + x / 8] & (0x80 >> (x % 8));
      const bool want =
          std::find(std::begin(clear), std::end(clear), std::pair{x, y}) != std::end(clear);
      EXPECT_EQ(set, want) << x << "," << y;
    }
  }
}

// The user's taskbar theme setting ("system uses light theme"), set for one test and put back
// as it was afterwards.
class TaskbarTheme {
 public:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  static constexpr const wchar_t* kValue = L"SystemUsesLightTheme";

  TaskbarTheme() {
    DWORD size = sizeof before_;
    had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_DWORD, nullptr, &before_,
                        &size) == ERROR_SUCCESS;
  }
  TaskbarTheme(const TaskbarTheme&) = delete;
  TaskbarTheme& operator=(const TaskbarTheme&) = delete;
  ~TaskbarTheme() {
    if (had_) {
      write(before_);
    } else {
      forget();
    }
  }

  void dark() { write(0); }
  void light() { write(1); }
  void forget() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue); }

  // What Windows sends every top-level window when the user switches the theme.
  static void broadcast() {
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                        reinterpret_cast<LPARAM>(L"ImmersiveColorSet"), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    pump_messages();
  }

 private:
  void write(DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
  }
  bool had_ = false;
  DWORD before_ = 1;
};

shell::Image tray_image(quorvane::TrayProduct product, quorvane::TrayStatus status) {
  return quorvane::decode_or_fallback(quorvane::tray_icon_png(product, status));
}

shell::Image dark_taskbar_image(quorvane::TrayProduct product) {
  return quorvane::decode_or_fallback(
      quorvane::tray_icon_png_on_dark(product, quorvane::TrayStatus::Idle));
}

// On a dark taskbar the idle mark is the white one, from the start; the coloured states are the
// same on either; a switch of the theme takes effect when its broadcast arrives, without a
// restart.
TEST(Win32TrayTheme, TheIdleMarkFollowsTheTaskbarTheme) {
  using quorvane::TrayProduct;
  using quorvane::TrayStatus;
  TaskbarTheme theme;
  theme.dark();
  auto made = Win32Tray::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  auto tray = std::move(*made);
  TrayApp app(*tray);
  ASSERT_TRUE(quorvane::build_tray(app).has_value());
  auto icon = tray->find_icon("main");
  ASSERT_NE(icon, nullptr);
  auto shown = [&] { return icon_pixels(tray->native_icon(*icon)); };
  EXPECT_EQ(shown(), dark_taskbar_image(TrayProduct::Quorvane));
  EXPECT_NE(shown(), tray_image(TrayProduct::Quorvane, TrayStatus::Idle));

  quorvane::set_tray_state(app, "halvory", "recording");
  EXPECT_EQ(shown(), tray_image(TrayProduct::Halvory, TrayStatus::Recording));
  quorvane::set_tray_state(app, "halvory", "idle");
  EXPECT_EQ(shown(), dark_taskbar_image(TrayProduct::Halvory));

  // The setting alone changes nothing until the broadcast says so.
  theme.light();
  pump_messages();
  EXPECT_EQ(shown(), dark_taskbar_image(TrayProduct::Halvory));
  TaskbarTheme::broadcast();
  EXPECT_EQ(shown(), tray_image(TrayProduct::Halvory, TrayStatus::Idle));

  theme.dark();
  TaskbarTheme::broadcast();
  EXPECT_EQ(shown(), dark_taskbar_image(TrayProduct::Halvory));

  // A coloured state while dark, then the switch: it stays as it is, and idle follows the new
  // theme.
  quorvane::set_tray_state(app, "quorvane", "error");
  theme.light();
  TaskbarTheme::broadcast();
  EXPECT_EQ(shown(), tray_image(TrayProduct::Quorvane, TrayStatus::Error));
  quorvane::set_tray_state(app, "quorvane", "idle");
  EXPECT_EQ(shown(), tray_image(TrayProduct::Quorvane, TrayStatus::Idle));

  // Without the setting the shade is not known: the ordinary image.
  theme.dark();
  TaskbarTheme::broadcast();
  EXPECT_EQ(shown(), dark_taskbar_image(TrayProduct::Quorvane));
  theme.forget();
  TaskbarTheme::broadcast();
  EXPECT_EQ(shown(), tray_image(TrayProduct::Quorvane, TrayStatus::Idle));
}

}  // namespace

namespace {

// A notification area that is not up yet: Shell_NotifyIconW refuses to add until it is.
struct LateTaskbar {
  static inline bool up = false;
  static inline std::vector<std::pair<DWORD, std::wstring>> calls;  // message, tooltip
  static BOOL WINAPI notify(DWORD message, PNOTIFYICONDATAW data) {
    calls.emplace_back(message, data->szTip);
    return up || message != NIM_ADD ? TRUE : FALSE;
  }
};

// At logon the taskbar may come up after the program: the tray is built all the same, keeps what
// the pages set meanwhile, and its icon appears when the shell says the taskbar is there.
TEST(Win32TrayLateTaskbar, TheIconIsAddedWhenTheTaskbarComesUp) {
  LateTaskbar::up = false;
  LateTaskbar::calls.clear();
  auto made = Win32Tray::create("late", &LateTaskbar::notify);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto tray = std::move(*made);
  TrayApp app(*tray);
  auto built = quorvane::build_tray(app);
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(LateTaskbar::calls.size(), 1u);
  EXPECT_EQ(LateTaskbar::calls[0].first, static_cast<DWORD>(NIM_ADD));
  quorvane::set_tray_state(app, "quorvane", "recording");
  pump_messages();
  // Nothing goes to a notification area that refused the icon.
  EXPECT_EQ(LateTaskbar::calls.size(), 1u);

  LateTaskbar::up = true;
  SendMessageW(tray->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_GE(LateTaskbar::calls.size(), 2u);
  EXPECT_EQ(LateTaskbar::calls[1].first, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(LateTaskbar::calls[1].second, tray->tooltip(*tray->find_icon("main")));
  EXPECT_NE(LateTaskbar::calls[1].second.find(L"recording"), std::wstring::npos)
      << std::string(LateTaskbar::calls[1].second.begin(), LateTaskbar::calls[1].second.end());
  // Added now, the icon takes changes as they come.
  const std::size_t before = LateTaskbar::calls.size();
  quorvane::set_tray_state(app, "quorvane", "idle");
  pump_messages();
  EXPECT_GT(LateTaskbar::calls.size(), before);
  EXPECT_EQ(LateTaskbar::calls.back().first, static_cast<DWORD>(NIM_MODIFY));
}

}  // namespace
