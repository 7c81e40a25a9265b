// The whole cost of a long remote tap in the program's real window: a product page starts a tap
// with a Channel whose handler decodes every frame, while a tone plays into the default sink from
// other processes. Reports, as % of one core: the program's process (split into the threads the
// tap started — capture and pump — and the rest, where delivery into the page runs), each web
// engine process it started, and the sound server's extra over its rate with the player alone.
// The same figures for the window at rest (page loaded, no tap) come first, so the tap's own part
// can be told apart. A line of running totals every `--report` seconds: a run cut short still
// tells its rate and how long it ran.
//
// With `--rounds N`, the tap is instead started and stopped in N interleaved rounds, a span of
// `--span` seconds with the tap and one without in each (the order alternating), and what the
// tap adds is reported per round and as the median and range: the sound servers' cost swings on
// its own over tens of seconds, so one long span cannot tell the tap's part of it.
//
// Runs inside scripts/test-env, with the tone playing (bench/pulse/tap_cost.sh does both):
//   tap_cost [--seconds S] [--idle S] [--report S] [--rounds N] [--span S]
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "base/thread_name.h"
#include "click_player.h"
#include "fixture.h"
#include "process_meter.h"
#include "product_page.h"

namespace {

using namespace std::chrono_literals;
const std::string kHost = std::string("meet.") + QV_APP_BASE;

// What a meeting page does with each frame: decode the little-endian samples and keep a level.
constexpr const char* kPage = R"(<!doctype html><title>meeting</title><script>
  window.frames_ = 0;
  window.samples_ = 0;
  window.peak_ = 0;
  window.openChannel = () => new window.__QUORVANE__.Channel((m) => {
    let peak = 0;
    for (let i = 0; i + 1 < m.length; i += 2) {
      let v = m[i] | (m[i + 1] << 8);
      if (v >= 32768) v -= 65536;
      if (v > peak) peak = v; else if (-v > peak) peak = -v;
    }
    window.frames_ += 1;
    window.samples_ += m.length / 2;
    window.peak_ = peak;
  });
</script>)";

using qvbench::list_pids;
using qvbench::stat_fields;
using qvbench::ticks_to_s;

// CPU seconds of every process and of this process's threads, keyed by a readable name.
struct Sample {
  qvbench::Clock::time_point at;
  std::map<std::string, double> cpu;
  std::map<std::string, long> rss_kib;  // resident memory of the program's processes
};

class Meter {
 public:
  Meter(std::vector<long> server, std::set<long> tap_threads)
      : server_(server), tap_threads_(std::move(tap_threads)) {}

  Sample take() const {
    Sample s{qvbench::Clock::now(), {}, {}};
    s.rss_kib["program"] = qvbench::resident_kib(getpid());
    for (long tid : list_pids("/proc/self/task")) {
      const double cpu =
          ticks_to_s(stat_fields("/proc/self/task/" + std::to_string(tid) + "/stat"));
      const bool tap = tap_threads_.count(tid) > 0;
      s.cpu[tap ? "program: capture + pump threads" : "program: other threads (delivery)"] += cpu;
    }
    for (const auto& [pid, comm] : qvbench::children()) {
      s.cpu["child: " + comm] += ticks_to_s(stat_fields("/proc/" + std::to_string(pid) + "/stat"));
      s.rss_kib[comm] += qvbench::resident_kib(pid);
    }
    s.cpu["sound server"] = qvbench::cpu_seconds(server_);
    return s;
  }

  std::set<long>& tap_threads() { return tap_threads_; }

 private:
  std::vector<long> server_;
  std::set<long> tap_threads_;
};

std::set<long> threads_now() {
  const auto v = list_pids("/proc/self/task");
  return {v.begin(), v.end()};
}

// Prints each entry's rate between two samples as % of a core; the sound server less `base`.
void print_rates(const char* title, const Sample& a, const Sample& b, double server_base) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  double total = 0.0;
  std::printf("%s, %.0f s:\n", title, wall);
  for (const auto& [name, cpu] : b.cpu) {
    double used = cpu - qvbench::value_in(a.cpu, name);
    if (name == "sound server") {
      std::printf("  %-40s %6.2f %%  (extra over the player alone: %.2f %%)\n", name.c_str(),
                  100.0 * used / wall, 100.0 * (used / wall - server_base));
      used -= server_base * wall;
    } else {
      std::printf("  %-40s %6.2f %%\n", name.c_str(), 100.0 * used / wall);
    }
    total += used;
  }
  std::printf("  %-40s %6.2f %% of a core\n", "total (sound server: extra only)",
              100.0 * total / wall);
  std::printf("  resident memory, KiB (growth since the first sample):");
  for (const auto& [name, kib] : b.rss_kib) {
    std::printf(" %s %ld (%+ld)", name.c_str(), kib, kib - qvbench::value_in(a.rss_kib, name));
  }
  std::printf("\n");
  std::fflush(stdout);
}

constexpr const char* kStart =
    "return await window.__QUORVANE__.invoke('start_remote_tap', {onFrames: openChannel()});";
constexpr const char* kStop = "return await window.__QUORVANE__.invoke('stop_remote_tap');";

// CPU seconds now of the program's process (its ended threads included), of the processes it
// started and of the sound server.
struct Totals {
  qvbench::Clock::time_point at;
  double program = 0, children = 0, server = 0;
};

Totals totals(const std::vector<long>& server) {
  Totals t{qvbench::Clock::now()};
  t.program = ticks_to_s(stat_fields("/proc/self/stat"));
  for (const auto& [pid, comm] : qvbench::children())
    t.children += ticks_to_s(stat_fields("/proc/" + std::to_string(pid) + "/stat"));
  t.server = qvbench::cpu_seconds(server);
  return t;
}

// Each part's rate over a span, % of a core: program, web engine's processes, sound server.
std::array<double, 3> rates(const Totals& a, const Totals& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  return {100.0 * (b.program - a.program) / wall, 100.0 * (b.children - a.children) / wall,
          100.0 * (b.server - a.server) / wall};
}

// The tap started and stopped in `rounds` rounds of a span with it and one without.
int interleave(qvtest::AppDriver& driver, const std::vector<long>& server, int rounds,
               double span) {
  const auto span_ms = std::chrono::milliseconds(static_cast<long>(span * 1000));
  const char* names[] = {"program", "web engine", "sound server"};
  std::array<std::vector<double>, 4> added;  // per part, and the whole
  std::printf(
      "%d rounds of %.0f s with the tap and %.0f s without, %% of a core (without → with)\n",
      rounds, span, span);
  for (int round = 0; round < rounds; ++round) {
    std::array<double, 3> with{}, without{};
    for (int half = 0; half < 2; ++half) {
      const bool tapping = (round + half) % 2 == 0;
      if (tapping && !driver.eval(kStart).resolved())
        return std::fprintf(stderr, "start_remote_tap failed\n"), 1;
      qvtest::run_loop_for(3s);  // the tap's start, or its end, settles
      const Totals a = totals(server);
      qvtest::run_loop_for(span_ms);
      (tapping ? with : without) = rates(a, totals(server));
      if (tapping && !driver.eval(kStop).resolved())
        return std::fprintf(stderr, "stop_remote_tap failed\n"), 1;
    }
    std::printf("round %d:", round + 1);
    double whole = 0;
    for (int k = 0; k < 3; ++k) {
      std::printf("  %s %.2f → %.2f", names[k], without[k], with[k]);
      added[k].push_back(with[k] - without[k]);
      whole += with[k] - without[k];
    }
    added[3].push_back(whole);
    std::printf("  (the tap adds %.2f)\n", whole);
    std::fflush(stdout);
  }
  std::printf("what the tap adds, %% of a core, median [min, max] over %d rounds:\n", rounds);
  for (int k = 0; k < 4; ++k) {
    const auto s = qvbench::spread(added[k]);
    std::printf("  %-14s %6.2f [%.2f, %.2f]\n", k < 3 ? names[k] : "whole tap", s.median, s.low,
                s.high);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3600, idle = 60, report = 300, span = 30;
  int rounds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--seconds") seconds = value;
    if (name == "--idle") idle = value;
    if (name == "--report") report = value;
    if (name == "--rounds") rounds = static_cast<int>(value);
    if (name == "--span") span = value;
  }
  const auto server = qvbench::server_pids();
  if (server.empty()) return std::fprintf(stderr, "sound server not found\n"), 1;
  // The player plays already (other processes): the server's rate with it alone, over 30 s (its
  // time is counted in 10 ms: ±0.03 % of a core).
  const double s0 = qvbench::cpu_seconds(server);
  const auto t0 = qvbench::Clock::now();
  std::this_thread::sleep_for(30s);
  const double server_base = (qvbench::cpu_seconds(server) - s0) /
                             std::chrono::duration<double>(qvbench::Clock::now() - t0).count();

  auto page = qvbench::open_product_page(QV_APP_BASE, kHost, kPage);
  if (!page) return 1;
  auto& driver = page->driver;
  if (rounds > 0) return interleave(*driver, server, rounds, span);

  Meter meter(server, {});
  qvtest::run_loop_for(5s);
  const Sample rest0 = meter.take();
  qvtest::run_loop_for(std::chrono::milliseconds(static_cast<long>(idle * 1000)));
  print_rates("window at rest (page loaded, no tap)", rest0, meter.take(), server_base);

  const auto before = threads_now();
  auto start = driver->eval(kStart);
  if (!start.resolved()) return std::fprintf(stderr, "start_remote_tap failed\n"), 1;
  // The tap's own threads go by their names: the web engine may start threads of its own in
  // the program's process at the same moment (they count with delivery).
  std::printf("threads started with the tap:");
  for (long tid : threads_now()) {
    if (before.count(tid)) continue;
    std::string comm;
    stat_fields("/proc/self/task/" + std::to_string(tid) + "/stat", &comm);
    const bool tap = comm == base::kCaptureThreadName || comm == base::kPumpThreadName;
    if (tap) meter.tap_threads().insert(tid);
    std::printf(" %ld (%s%s)", tid, comm.c_str(), tap ? "" : ", not the tap's");
  }
  std::printf("\n");
  qvtest::run_loop_for(3s);
  const Sample tap0 = meter.take();
  auto next_report = tap0.at + std::chrono::duration_cast<qvbench::Clock::duration>(
                                   std::chrono::duration<double>(report));
  const auto end = tap0.at + std::chrono::duration_cast<qvbench::Clock::duration>(
                                 std::chrono::duration<double>(seconds));
  while (qvbench::Clock::now() < end) {
    qvtest::run_loop_for(1s);
    if (qvbench::Clock::now() >= next_report) {
      print_rates("tap running (so far)", tap0, meter.take(), server_base);
      next_report += std::chrono::duration_cast<qvbench::Clock::duration>(
          std::chrono::duration<double>(report));
    }
  }
  const Sample tap1 = meter.take();
  auto got = driver->eval("return [window.frames_, window.samples_, window.peak_];", 30s);
  driver->eval(kStop);
  print_rates("tap running", tap0, tap1, server_base);
  if (got.resolved())
    std::printf("page received %s (frames, samples, last peak) over %.0f s of tap\n",
                got.value.dump().c_str(),
                std::chrono::duration<double>(tap1.at - tap0.at).count() + 3.0);
  return 0;
}
