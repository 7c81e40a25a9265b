/*
 * Finds a process's window on the X display and copies screen pixels from it, over one connection
 * opened at construction and closed at destruction. A test passes the rectangle from window_of to
 * grab, both in root window coordinates. Without a connection, both return empty results instead
 * of calling Xlib.
 */
#include "screen_shot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tray_test {
Screen::Screen() : display_(nullptr) {
  // The X server resets when its last client leaves (the test program before this one, say)
  // and refuses connections until it has: wait for it to take them again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Tries at least once, then every 50 ms; after 10 s display_ stays null and ok() reports false.
  while ((display_ = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<Rect> Screen::window_of(int pid) {
  if (display_ == nullptr) return std::nullopt;
  Display* d = display_;
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<Rect> found;
  // Lists only direct children of the root, so each window's x and y are already screen
  // coordinates.
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    XWindowAttributes a;
    // Xlib hands back 32-bit property items as longs, hence the unsigned long read. Unmapped and
    // 1-pixel-wide or -high windows are passed over.
    if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &rest, &data) == Success &&
        data != nullptr && items == 1 &&
        *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 1 &&
        a.height > 1) {
      found = Rect{a.x, a.y, a.width, a.height};
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

Shot Screen::grab(const Rect& r) {
  Shot shot;
  if (display_ == nullptr) return shot;
  Display* d = display_;
  XImage* raw = XGetImage(d, DefaultRootWindow(d), r[0], r[1], static_cast<unsigned>(r[2]),
                          static_cast<unsigned>(r[3]), AllPlanes, ZPixmap);
  if (raw == nullptr) return shot;
  // XDestroyImage is a macro, so a lambda wraps it as the deleter; it frees the pixel data too.
  std::unique_ptr<XImage, decltype([](XImage* i) { XDestroyImage(i); })> image(raw);
  shot.width = r[2];
  shot.height = r[3];
  shot.pixels.reserve(static_cast<std::size_t>(r[2]) * r[3]);
  for (int y = 0; y < r[3]; ++y) {
    for (int x = 0; x < r[2]; ++x) {
      // Takes the pixel as 0xRRGGBB: 0xff3b30 gives 255, 59, 48.
      const unsigned long p = XGetPixel(image.get(), x, y);
      shot.pixels.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                             static_cast<int>(p & 0xff)});
    }
  }
  return shot;
}

}  // namespace tray_test
