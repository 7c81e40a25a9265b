#pragma once
// Handing work to the main thread, where the event loop, every command body and every engine
// call run. Callable from any thread, before and while the loop runs.
#include <functional>

namespace shell {

// Runs `task` on the main thread: at once when called there while the loop dispatches, else when
// the loop next runs. The task is destroyed on the main thread after it ran, or with the loop's
// queue if it never runs.
void run_on_main(std::function<void()> task);
// Like run_on_main, but always queued: the task runs once the loop is idle, never at once.
void run_on_main_later(std::function<void()> task);

}  // namespace shell
