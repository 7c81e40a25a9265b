#pragma once
// The main-thread hand-over on Windows: tasks wait in a queue and a message wakes the main
// thread, which runs them (run_pending_tasks). The message goes to the hand-over window once the
// program's message loop has one (TaskWindow), so that modal loops (a menu, a message box, a
// window being moved) run the tasks too; before that it is a thread message (hwnd null) that the
// loop handles itself.
#include <windows.h>

namespace shell::win32 {

// Posted whenever a task is queued.
inline constexpr UINT kRunTasks = WM_APP + 0x51;

// Main thread: runs every task queued so far.
void run_pending_tasks();

// A hidden message-only window of the main thread that runs the queued tasks when it receives
// kRunTasks. One at a time; made and destroyed on the main thread.
class TaskWindow {
 public:
  TaskWindow();
  ~TaskWindow();
  TaskWindow(const TaskWindow&) = delete;
  TaskWindow& operator=(const TaskWindow&) = delete;
  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

}  // namespace shell::win32
