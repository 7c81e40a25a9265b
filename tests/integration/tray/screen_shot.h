#pragma once
// Reading what the X display shows, for tests that judge the tray by what a user sees.
#include <array>
#include <memory>
#include <optional>
#include <vector>

struct _XDisplay;

namespace tray_test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A rectangle of the screen, as 8-bit RGB rows.
struct Shot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  friend bool operator==(const Shot&, const Shot&) = default;
};

using Rect = std::array<int, 4>;  // x, y, width, height

// A connection to the display, to be held for the whole test program: the X server resets
// whenever its last client leaves and refuses new ones meanwhile, so a program started by the
// test could be refused if the test's own connections came and went.
class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Where the mapped top-level window of process `pid` (by _NET_WM_PID) is; none if not mapped.
  std::optional<Rect> window_of(int pid);
  // The screen's content in `rect`; empty if it cannot be read.
  Shot grab(const Rect& rect);

 private:
  _XDisplay* display_;
};

}  // namespace tray_test
