#pragma once
// The main loop under a capture's connection to the sound server: libpulse's event interface
// (`pa_mainloop_api`: descriptors, timers, deferred calls) over one poll() per pass.
//
// A capture wakes for every record fragment, so what a pass costs is paid tens of times a second.
// libpulse's own loop makes three extra system calls per pass for its wake-up pipe: a write each
// time a deferred call is enabled (every fragment released back to the server enables one) and
// a read before every poll. This loop wakes through an eventfd that is written only by `wake()`
// from another thread and read only when it fired, and runs deferred calls without polling first.
//
// Owned by one thread; only `wake()` may be called from another.
#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <memory>
#include <vector>

namespace capture::pulse {

struct ApiTable;

class EventLoop {
 public:
  // Null when no eventfd can be had.
  static std::unique_ptr<EventLoop> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // One pass: runs the enabled deferred calls if there are any; otherwise waits up to `timeout`
  // (less when a timer is due sooner) for a descriptor, a timer or a wake-up, then runs the
  // timers that are due and the descriptor callbacks that fired. Returns how many callbacks
  // ran, or -1 when polling failed.
  int iterate(std::chrono::microseconds timeout);

  // Makes the current or the next wait return at once. Any thread.
  void wake();

  struct Io;
  struct Timer;
  struct Defer;

 private:
  friend struct ApiTable;
  explicit EventLoop(int wake_fd);
  int run_deferred();
  void collect();  // frees what callbacks released during a pass, calling their destroy callbacks

  pa_mainloop_api api_{};
  int wake_fd_;
  // Events stay allocated until the end of the pass that released them, so a callback may release
  // any event (its own included) while the pass still holds pointers to them.
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  bool released_ = false;  // some event was released since the last collect
  // Work space of a pass, kept between passes.
  std::vector<pollfd> fds_;
  std::vector<Io*> polled_;
};

}  // namespace capture::pulse
