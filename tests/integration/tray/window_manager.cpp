// The two things a window manager would do for these tests, done over Xlib (none runs here).
#include "window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tray_test {

// Stands in for a window manager by talking to the X server directly. Three functions use the
// display behind a GDK window, which must therefore be an X11 one; close_window_of opens its own
// connection because its target belongs to another process. Xlib queues requests, so those that
// expect no reply are flushed to take effect without further traffic.
void minimise_like_a_window_manager(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XUnmapWindow(display, GDK_WINDOW_XID(window));
  XFlush(display);
}

void focus_like_a_window_manager(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  // The server rejects this for a window that is not viewable, so callers wait until it is mapped.
  XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  XFlush(display);
}

bool has_input_focus(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == GDK_WINDOW_XID(window);
}

// What a window manager sends when the user closes the window.
bool close_window_of(int pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool sent = false;
  // With no window manager to wrap them in frames, top-level windows are direct children of the
  // root, so one level is enough.
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !sent; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    XWindowAttributes attributes;
    // Xlib returns 32-bit properties as an array of unsigned long, even where that type has 64
    // bits, hence the cast.
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &rest, &data) == Success &&
        data != nullptr && items == 1 &&
        *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the server delivers the event to the client that created the
      // window.
      sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace tray_test
