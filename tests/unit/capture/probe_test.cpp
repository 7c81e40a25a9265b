/*
 * Checks how a requested probe length becomes a bounded duration and a sweep count, and that
 * backend calls run on another thread. FakeBackend supplies the lists and records the thread and
 * length it was given, so a test can compare both ends of a call. The last tests drive
 * run_on_worker directly, through a result, a throw and a thread that cannot start.
 */
#include "capture/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "capture/worker.h"
#include "qvtest/fake_backend.h"
#include "no_threads.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeBackend;

TEST(ProbeLength, Clamping) {
  struct Case {
    std::optional<std::uint64_t> dur_ms;
    long want_ms;
    int sweeps;
  };
  // An absent length means 1000 ms, while a given 0 is raised to 100. Sweeps are whole 50 ms
  // steps: 149 gives 2, 150 gives 3. UINT64_MAX has to be bounded before any signed conversion,
  // where it would become -1 and end up at 100.
  const Case cases[] = {
      {std::nullopt, 1000, 20},
      {0, 100, 2},
      {99, 100, 2},
      {100, 100, 2},
      {101, 101, 2},
      {149, 149, 2},
      {150, 150, 3},
      {4999, 4999, 99},
      {5000, 5000, 100},
      {60000, 5000, 100},
      {UINT64_MAX, 5000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dur_ms ? std::to_string(*c.dur_ms) : "absent");
    const auto length = probe_length(c.dur_ms);
    EXPECT_EQ(length.count(), c.want_ms);
    EXPECT_EQ(probe_sweeps(length), c.sweeps);
  }
  EXPECT_EQ(probe_sweeps(0ms), 1);
  EXPECT_EQ(probe_sweeps(49ms), 1);
}

TEST(Catalogue, RunsOnAWorkerAndPassesTheListThrough) {
  FakeBackend backend;
  backend.targets = {{"b", "Speakers", true}, {"a", "System output", false}};
  EXPECT_EQ(list_endpoints(backend), backend.targets);
  EXPECT_NE(backend.list_thread(), std::this_thread::get_id());
  backend.levels = {{"b", 0.5f}, {"a", 0.0f}};
  EXPECT_EQ(probe_levels(backend, 150ms), backend.levels);
  EXPECT_NE(backend.list_thread(), std::this_thread::get_id());
  EXPECT_EQ(backend.probed_length, 150ms);
}

TEST(Catalogue, ProbeLengthIsClampedBeforeTheBackendSeesIt) {
  FakeBackend backend;
  (void)probe_levels(backend, 0ms);
  EXPECT_EQ(backend.probed_length, 100ms);
  (void)probe_levels(backend, 1h);
  EXPECT_EQ(backend.probed_length, 5000ms);
}

TEST(Catalogue, FaultOnTheWorkerGivesEmptyList) {
  FakeBackend backend;
  backend.throw_on_list = true;
  backend.targets = {{"a", "A", false}};
  backend.levels = {{"a", 1.0f}};
  EXPECT_TRUE(list_endpoints(backend).empty());
  EXPECT_TRUE(probe_levels(backend, 100ms).empty());
}

TEST(RunOnWorker, ReturnsResultOrEmptyOnFault) {
  EXPECT_EQ(run_on_worker([] { return std::string("done"); }), "done");
  // An int is thrown, so catching std::exception alone would not be enough.
  EXPECT_EQ(run_on_worker([]() -> std::string { throw 7; }), "");
  EXPECT_NE(run_on_worker([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

TEST(RunOnWorkerDeathTest, ThreadThatCannotBeCreatedIsFatal) {
  if (!testing::kAddressSpaceLimitUsable) GTEST_SKIP() << "address-space limit under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the thread shortage could not be set up, 4 that run_on_worker returned; only
  // 101 with the message passes.
  EXPECT_EXIT(
      {
        if (!testing::leave_no_room_for_threads()) std::_Exit(3);
        (void)run_on_worker([] { return 1; });
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
}

}  // namespace
}  // namespace capture
