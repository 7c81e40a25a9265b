#include "main_loop.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "shell/main_thread.h"

namespace shell {
namespace {

using Task = std::function<void()>;

// The process's first thread runs static initialisation: that is the main thread.
const DWORD main_thread_id = GetCurrentThreadId();

struct Queue {
  std::mutex mutex;
  std::deque<Task> tasks;  // guarded by mutex
};

Queue& queue() {
  static Queue q;
  return q;
}

// The hand-over window while one exists; read by any thread that queues a task.
std::atomic<HWND> task_window{nullptr};

void enqueue(Task task) {
  {
    std::lock_guard lock(queue().mutex);
    queue().tasks.push_back(std::move(task));
  }
  if (HWND window = task_window.load();
      window != nullptr && PostMessageW(window, win32::kRunTasks, 0, 0))
    return;
  PostThreadMessageW(main_thread_id, win32::kRunTasks, 0, 0);
}

}  // namespace

void run_on_main(Task task) {
  if (GetCurrentThreadId() == main_thread_id) {
    task();
    return;
  }
  enqueue(std::move(task));
}

void run_on_main_later(Task task) {
  enqueue(std::move(task));
}

namespace win32 {

void run_pending_tasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().tasks.empty()) return;
      task = std::move(queue().tasks.front());
      queue().tasks.pop_front();
    }
    task();
  }
}

namespace {

constexpr wchar_t kTaskClass[] = L"ShellTasks";

LRESULT CALLBACK task_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasks) {
    run_pending_tasks();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

TaskWindow::TaskWindow() {
  static const ATOM registered = [] {
    WNDCLASSW cls{};
    cls.lpfnWndProc = task_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kTaskClass;
    return RegisterClassW(&cls);
  }();
  if (registered == 0) return;
  window_ = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return;
  task_window.store(window_);
  // Tasks queued before the window existed were announced to the thread: announce them again.
  PostMessageW(window_, kRunTasks, 0, 0);
}

TaskWindow::~TaskWindow() {
  if (window_ == nullptr) return;
  HWND expected = window_;
  task_window.compare_exchange_strong(expected, nullptr);
  DestroyWindow(window_);
}

}  // namespace win32
}  // namespace shell
