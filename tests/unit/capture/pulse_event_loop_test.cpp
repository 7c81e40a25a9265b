// The PulseAudio backend's event loop through the interface libpulse calls: descriptors, timers
// (on the wall clock and on the monotonic one), deferred calls, events released from inside their
// own callbacks, destroy callbacks, and a wake-up from another thread.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "pulse_event_loop.h"

namespace {

using capture::pulse::EventLoop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  std::array<int, 2> fds{-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds.data()), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void take() {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  }
};

// What the callbacks saw.
struct Seen {
  int io = 0;
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
  int fd = -1;
  int timer = 0;
  timeval when{};
  int defer = 0;
  int destroyed = 0;
  bool free_in_callback = false;
};

timeval wall_in(std::chrono::microseconds us) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const long long t = now.tv_sec * 1'000'000LL + now.tv_usec + us.count();
  return {static_cast<time_t>(t / 1'000'000), static_cast<suseconds_t>(t % 1'000'000)};
}

TEST(PulseEventLoop, DescriptorsRunWhenReadyAndNotAfterRelease) {
  auto loop = EventLoop::create();
  ASSERT_NE(loop, nullptr);
  pa_mainloop_api* api = loop->api();
  Pipe p;
  Seen seen;
  const auto on_io = [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t flags,
                        void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->io;
    s->fd = fd;
    s->flags = flags;
    if (s->free_in_callback) a->io_free(e);
  };
  pa_io_event* io = api->io_new(api, p.fds[0], PA_IO_EVENT_INPUT, on_io, &seen);
  api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* user) {
    ++static_cast<Seen*>(user)->destroyed;
  });

  // Nothing ready: the pass waits its time out and runs nothing.
  auto start = Clock::now();
  EXPECT_EQ(loop->iterate(30ms), 0);
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(seen.io, 0);

  p.put();
  EXPECT_EQ(loop->iterate(5s), 1);
  EXPECT_EQ(seen.io, 1);
  EXPECT_EQ(seen.fd, p.fds[0]);
  EXPECT_EQ(seen.flags, PA_IO_EVENT_INPUT);

  // Not asked for input any more: the waiting byte does not call it.
  api->io_enable(io, PA_IO_EVENT_NULL);
  EXPECT_EQ(loop->iterate(20ms), 0);
  api->io_enable(io, PA_IO_EVENT_INPUT);

  // Released from inside its own callback: called once, destroyed at the end of that pass, and
  // never called again although the byte is still there.
  seen.free_in_callback = true;
  EXPECT_EQ(loop->iterate(5s), 1);
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(loop->iterate(20ms), 0);
  EXPECT_EQ(seen.io, 2);
  p.take();
}

TEST(PulseEventLoop, TimersOnBothClocks) {
  auto loop = EventLoop::create();
  ASSERT_NE(loop, nullptr);
  pa_mainloop_api* api = loop->api();
  Seen seen;
  const auto on_time = [](pa_mainloop_api*, pa_time_event*, const timeval* tv, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->timer;
    s->when = *tv;
  };

  // A wall-clock time, as libpulse gives a loop that is not its own: the pass ends when it is
  // due, not at its own time out, and hands the time back.
  const timeval due = wall_in(40ms);
  pa_time_event* t = api->time_new(api, &due, on_time, &seen);
  const auto start = Clock::now();
  EXPECT_EQ(loop->iterate(5s), 1);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(seen.timer, 1);
  EXPECT_EQ(seen.when.tv_sec, due.tv_sec);
  EXPECT_EQ(seen.when.tv_usec, due.tv_usec);

  // A timer runs once per start; restarted without a time it stays off.
  EXPECT_EQ(loop->iterate(20ms), 0);
  const timeval past = wall_in(-1ms);
  api->time_restart(t, &past);
  api->time_restart(t, nullptr);
  EXPECT_EQ(loop->iterate(20ms), 0);

  // A time on the monotonic clock carries libpulse's mark in tv_usec.
  const auto mono = std::chrono::duration_cast<std::chrono::microseconds>(
                        (Clock::now() + 30ms).time_since_epoch())
                        .count();
  const timeval marked{static_cast<time_t>(mono / 1'000'000),
                       static_cast<suseconds_t>(mono % 1'000'000 | (1L << 30))};
  api->time_restart(t, &marked);
  EXPECT_EQ(loop->iterate(5s), 1);
  EXPECT_EQ(seen.timer, 2);
  EXPECT_GE(Clock::now(), Clock::time_point(std::chrono::microseconds(mono)));
  api->time_free(t);
}

TEST(PulseEventLoop, DeferredCallsRunFirstWithoutWaiting) {
  auto loop = EventLoop::create();
  ASSERT_NE(loop, nullptr);
  pa_mainloop_api* api = loop->api();
  Pipe p;
  p.put();
  Seen seen;
  api->io_new(
      api, p.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
        ++static_cast<Seen*>(user)->io;
      },
      &seen);
  // A new deferred call is enabled; while one is, a pass runs it and nothing else, at once.
  pa_defer_event* d = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (++s->defer == 2) a->defer_enable(e, 0);
      },
      &seen);
  const auto start = Clock::now();
  EXPECT_EQ(loop->iterate(10s), 1);
  EXPECT_EQ(loop->iterate(10s), 1);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(seen.defer, 2);
  EXPECT_EQ(seen.io, 0);
  // Disabled by itself: the next pass polls.
  EXPECT_EQ(loop->iterate(10s), 1);
  EXPECT_EQ(seen.io, 1);
  EXPECT_EQ(seen.defer, 2);
  api->defer_free(d);
}

TEST(PulseEventLoop, WakeFromAnotherThreadAndDestroyCallbacksAtTheEnd) {
  Seen seen;
  {
    auto loop = EventLoop::create();
    ASSERT_NE(loop, nullptr);
    pa_mainloop_api* api = loop->api();
    const auto start = Clock::now();
    std::thread waker([&] {
      std::this_thread::sleep_for(50ms);
      loop->wake();
    });
    EXPECT_EQ(loop->iterate(10s), 0);
    waker.join();
    EXPECT_LT(Clock::now() - start, 5s);
    // A wake-up before the wait ends the next wait; it is used up by it.
    loop->wake();
    EXPECT_EQ(loop->iterate(10s), 0);
    const auto again = Clock::now();
    EXPECT_EQ(loop->iterate(30ms), 0);
    EXPECT_GE(Clock::now() - again, 25ms);

    // Events still held when the loop goes are given up with their destroy callbacks.
    Pipe p;
    pa_io_event* io = api->io_new(
        api, p.fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}, &seen);
    api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* user) {
      ++static_cast<Seen*>(user)->destroyed;
    });
    pa_time_event* t = api->time_new(
        api, nullptr, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, &seen);
    api->time_set_destroy(t, [](pa_mainloop_api*, pa_time_event*, void* user) {
      ++static_cast<Seen*>(user)->destroyed;
    });
    pa_defer_event* d = api->defer_new(
        api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, &seen);
    api->defer_set_destroy(d, [](pa_mainloop_api*, pa_defer_event*, void* user) {
      ++static_cast<Seen*>(user)->destroyed;
    });
    EXPECT_EQ(seen.destroyed, 0);
    loop.reset();
  }
  EXPECT_EQ(seen.destroyed, 3);
}

}  // namespace
