#include "main_loop.h"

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

void enqueue(Task task) {
  {
    std::lock_guard lock(queue().mutex);
    queue().tasks.push_back(std::move(task));
  }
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

}  // namespace win32
}  // namespace shell
