/*
 * Implements libpulse's event interface over `ppoll`: `ApiTable` turns libpulse's calls into
 * events held by the loop, and each `iterate()` runs either the enabled deferred calls or one poll
 * with its timers and descriptors. Freeing an event only marks it, and `collect()` destroys it
 * once the pass holds no more pointers to it. The event lists have no lock; another thread reaches
 * the loop only through the eventfd that `wake()` writes.
 */
#include "pulse_event_loop.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace capture::pulse {

using Clock = std::chrono::steady_clock;

namespace {

// What every kind of event has: its loop, libpulse's callbacks and data, and whether it was
// released.
template <class Callback, class Destroy>
struct EventBase {
  // The first three members are filled by position when an event is created, so their order
  // matters. The loop is kept because libpulse's free calls pass only the event.
  EventLoop* loop;
  Callback callback;
  void* userdata;
  Destroy destroy = nullptr;
  bool dead = false;
};

}  // namespace

struct EventLoop::Io : EventBase<pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
  int fd;
  pa_io_event_flags_t events;
};

struct EventLoop::Timer : EventBase<pa_time_event_cb_t, pa_time_event_destroy_cb_t> {
  bool enabled = false;
  timeval when{};  // as given: handed back to the callback
  // `when` converted once to the steady clock, so a pass compares every timer with the same clock.
  Clock::time_point deadline{};
};

struct EventLoop::Defer : EventBase<pa_defer_event_cb_t, pa_defer_event_destroy_cb_t> {
  bool enabled = true;  // a new deferred call is enabled, as in libpulse's own loop
};

namespace {

// libpulse marks a time on its monotonic clock with this bit in tv_usec; other times are on the
// wall clock. Its monotonic clock is CLOCK_MONOTONIC, which steady_clock reads here.
constexpr long kMonotonicMark = 1L << 30;

Clock::time_point deadline_of(const timeval& tv) {
  if ((tv.tv_usec & kMonotonicMark) != 0) {
    return Clock::time_point(std::chrono::seconds(tv.tv_sec) +
                             std::chrono::microseconds(tv.tv_usec & ~kMonotonicMark));
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto ahead = std::chrono::seconds(tv.tv_sec - now.tv_sec) +
                     std::chrono::microseconds(tv.tv_usec - now.tv_usec);
  // At wall time 100.9 s, a time of 101.1 s gives 1 s - 800000 us, so the deadline is 0.2 s from
  // now. Later changes of the wall clock do not move it.
  return Clock::now() + ahead;
}

short poll_events(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

// POLLNVAL, a descriptor that is not open, is passed on as an error so that the event's owner
// hears of it.
pa_io_event_flags_t io_flags(short revents) {
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
      ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
      ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

template <class T, class P>
T* from(P* p) {
  // The handle libpulse holds is the event's own address under an opaque type, so it must be cast
  // back to the event type it was made from.
  return reinterpret_cast<T*>(p);
}
template <class P, class T>
P* to(T* t) {
  return reinterpret_cast<P*>(t);
}

}  // namespace

// The table libpulse calls through. Released events are only marked here; the loop frees them
// at the end of its pass.
struct ApiTable {
  static EventLoop* loop(pa_mainloop_api* api) { return static_cast<EventLoop*>(api->userdata); }
  template <class Event>
  static void release(Event* e) {
    e->dead = true;
    e->loop->released_ = true;
  }

  static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata) {
    EventLoop* l = loop(api);
    // Held through a pointer, so the handle returned below stays valid when the vector grows.
    l->ios_.push_back(
        std::make_unique<EventLoop::Io>(EventLoop::Io{{l, cb, userdata}, fd, events}));
    return to<pa_io_event>(l->ios_.back().get());
  }
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events) {
    from<EventLoop::Io>(e)->events = events;
  }
  static void io_free(pa_io_event* e) { release(from<EventLoop::Io>(e)); }
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) {
    from<EventLoop::Io>(e)->destroy = cb;
  }

  static pa_time_event* time_new(pa_mainloop_api* api, const timeval* tv, pa_time_event_cb_t cb,
                                 void* userdata) {
    EventLoop* l = loop(api);
    l->timers_.push_back(std::make_unique<EventLoop::Timer>(EventLoop::Timer{{l, cb, userdata}}));
    auto* t = l->timers_.back().get();
    time_restart(to<pa_time_event>(t), tv);
    return to<pa_time_event>(t);
  }
  static void time_restart(pa_time_event* e, const timeval* tv) {
    auto* t = from<EventLoop::Timer>(e);
    t->enabled = tv != nullptr;
    // A null time only disarms the timer; the old `when` and `deadline` stay but are not read
    // while it is disabled.
    if (tv == nullptr) return;
    t->when = *tv;
    t->deadline = deadline_of(*tv);
  }
  static void time_free(pa_time_event* e) { release(from<EventLoop::Timer>(e)); }
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
    from<EventLoop::Timer>(e)->destroy = cb;
  }

  static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
    EventLoop* l = loop(api);
    l->defers_.push_back(std::make_unique<EventLoop::Defer>(EventLoop::Defer{{l, cb, userdata}}));
    return to<pa_defer_event>(l->defers_.back().get());
  }
  static void defer_enable(pa_defer_event* e, int enable) {
    from<EventLoop::Defer>(e)->enabled = enable != 0;
  }
  static void defer_free(pa_defer_event* e) { release(from<EventLoop::Defer>(e)); }
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
    from<EventLoop::Defer>(e)->destroy = cb;
  }

  // Nothing runs this loop until told to stop: every pass is asked for.
  static void quit(pa_mainloop_api*, int) {}

  // Takes the released events of `events` out, then calls their destroy callbacks (which may
  // release more). Everything when `all`.
  template <class Event, class P>
  static void sweep(EventLoop* l, std::vector<std::unique_ptr<Event>>& events, bool all) {
    // Destroy callbacks run only after `erase_if` has finished, because they may add events to the
    // very vector it is walking.
    std::vector<std::unique_ptr<Event>> gone;
    std::erase_if(events, [&](std::unique_ptr<Event>& e) {
      if (!all && !e->dead) return false;
      gone.push_back(std::move(e));
      return true;
    });
    for (auto& e : gone) {
      e->dead = true;
      if (e->destroy) e->destroy(&l->api_, to<P>(e.get()), e->userdata);
    }
  }
  static void sweep_all(EventLoop* l, bool all) {
    sweep<EventLoop::Io, pa_io_event>(l, l->ios_, all);
    sweep<EventLoop::Timer, pa_time_event>(l, l->timers_, all);
    sweep<EventLoop::Defer, pa_defer_event>(l, l->defers_, all);
  }
};

std::unique_ptr<EventLoop> EventLoop::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::EventLoop(int wake_fd)
    : api_{.userdata = this,
           .io_new = ApiTable::io_new,
           .io_enable = ApiTable::io_enable,
           .io_free = ApiTable::io_free,
           .io_set_destroy = ApiTable::io_set_destroy,
           .time_new = ApiTable::time_new,
           .time_restart = ApiTable::time_restart,
           .time_free = ApiTable::time_free,
           .time_set_destroy = ApiTable::time_set_destroy,
           .defer_new = ApiTable::defer_new,
           .defer_enable = ApiTable::defer_enable,
           .defer_free = ApiTable::defer_free,
           .defer_set_destroy = ApiTable::defer_set_destroy,
           .quit = ApiTable::quit},
      wake_fd_(wake_fd) {}

EventLoop::~EventLoop() {
  // Events still held are given up with their destroy callbacks, as libpulse's loop does.
  ApiTable::sweep_all(this, true);
  // A destroy callback run by the sweep may itself have released events, which are freed here.
  collect();
  close(wake_fd_);
}

// The flag is cleared before the sweep, so a release made by a destroy callback sets it again and
// brings another round.
void EventLoop::collect() {
  while (std::exchange(released_, false)) ApiTable::sweep_all(this, false);
}

int EventLoop::run_deferred() {
  int ran = 0;
  // By index: a callback may add events (the vector may move, the events do not).
  for (std::size_t i = 0; i < defers_.size(); ++i) {
    Defer* d = defers_[i].get();
    // Tested at its turn, since an earlier callback of this pass may have released or disabled it.
    if (d->dead || !d->enabled) continue;
    d->callback(&api_, to<pa_defer_event>(d), d->userdata);
    ++ran;
  }
  return ran;
}

int EventLoop::iterate(std::chrono::microseconds timeout) {
  // As long as a deferred call stays enabled, passes end here without polling, and timers and
  // descriptors wait until it is disabled or freed.
  if (std::ranges::any_of(defers_, [](const auto& d) { return d->enabled && !d->dead; })) {
    const int ran = run_deferred();
    collect();
    return ran;
  }

  auto& fds = fds_;
  auto& polled = polled_;
  fds.clear();
  polled.clear();
  // Slot 0 is the eventfd, so `polled[i]` belongs to `fds[i + 1]`; the skipped dead events enter
  // neither list.
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& io : ios_) {
    if (io->dead) continue;
    fds.push_back({io->fd, poll_events(io->events), 0});
    polled.push_back(io.get());
  }
  auto now = Clock::now();
  auto wait = std::max(timeout, std::chrono::microseconds(0));
  for (const auto& t : timers_) {
    if (t->dead || !t->enabled) continue;
    // Rounded up, so the poll does not end just short of the deadline with nothing to run: 1500 ns
    // ahead waits 2 us. An overdue timer gives 0.
    wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::microseconds>(t->deadline - now),
                                   std::chrono::microseconds(0)));
  }
  // 1250000 us becomes 1 s and 250000 * 1000 = 250000000 ns.
  const timespec ts{static_cast<time_t>(wait.count() / 1'000'000),
                    static_cast<long>(wait.count() % 1'000'000 * 1000)};
  int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
  if (ready < 0) {
    // A signal counts as a wait in which no descriptor fired, and due timers still run.
    if (errno != EINTR) return -1;
    ready = 0;
  }

  int ran = 0;
  now = Clock::now();
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    Timer* t = timers_[i].get();
    if (t->dead || !t->enabled || t->deadline > now) continue;
    // Disarmed before the call, so that a callback can arm its own timer again; doing it
    // afterwards would undo that.
    t->enabled = false;
    // A copy, because a restart inside the callback overwrites `t->when` while the callback may
    // still be reading the time.
    const timeval when = t->when;
    t->callback(&api_, to<pa_time_event>(t), &when, t->userdata);
    ++ran;
  }
  if (ready > 0) {
    if (fds[0].revents != 0) {
      // Reading resets the counter, so several wakes end in one pass; left unread, it would make
      // every later poll return at once.
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Io* io = polled[i];
      const short revents = fds[i + 1].revents;
      // A timer or an earlier descriptor callback of this pass may have freed this event after it
      // was polled.
      if (revents == 0 || io->dead) continue;
      io->callback(&api_, to<pa_io_event>(io), io->fd, io_flags(revents), io->userdata);
      ++ran;
    }
  }
  collect();
  return ran;
}

// The eventfd's counter keeps the wake until a pass reads it, so one sent before the poll starts
// is not lost. The write's result can be ignored: a counter too full to add to is already
// readable.
void EventLoop::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

}  // namespace capture::pulse
