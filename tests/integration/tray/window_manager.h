#pragma once
// Window-manager actions the tray tests need on a display that has no window manager.
#include <gdk/gdk.h>

namespace tray_test {

// Unmaps the top-level window as a window manager does on minimise; GDK then reports it
// iconified.
void minimise_like_a_window_manager(GdkWindow* window);

// Gives the keyboard focus to `window`, as a window manager does on a click into it.
void focus_like_a_window_manager(GdkWindow* window);
// Whether the X server's keyboard focus is on `window`.
bool has_input_focus(GdkWindow* window);

// Sends WM_DELETE_WINDOW to the mapped top-level window of process `pid` (found by
// _NET_WM_PID), as a window manager does when the user closes it. False when there is none.
bool close_window_of(int pid);

}  // namespace tray_test
