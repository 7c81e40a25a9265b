#pragma once
// The main-thread hand-over on Windows: tasks wait in a queue and a thread message wakes the main
// thread's message loop, which runs them (run_pending_tasks) when it receives kRunTasks.
#include <windows.h>

namespace shell::win32 {

// Posted to the main thread (hwnd null) whenever a task is queued.
inline constexpr UINT kRunTasks = WM_APP + 0x51;

// Main thread: runs every task queued so far.
void run_pending_tasks();

}  // namespace shell::win32
