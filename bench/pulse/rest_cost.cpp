// What the program costs at rest in its real window, every one of its processes counted: the
// launcher (no workspace yet, the caret in its field) or a product page of ours (a page that
// does nothing), with the tray on the session bus as the program runs it. Prints, per round of
// `--seconds`, the CPU of the program's process and of each web engine process as % of a core,
// then the median and range over the rounds, and the threads that woke most often: what keeps
// a process at rest from sleeping.
//
// Runs inside scripts/test-env:
//   rest_cost launcher|product [--seconds S] [--rounds N] [--settle S] [--blink off]
//             [--focus off] [--script JS] [--screenshot PNG]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "process_meter.h"
#include "product_page.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kHost = std::string("meet.") + QV_APP_BASE;

constexpr const char* kRestingPage = R"(<!doctype html><title>meeting</title><p>Meeting</p>)";

// One thread of the program's processes.
struct Task {
  std::string name;  // "process/thread"
  std::string process;
  double run = 0;  // seconds, the scheduler's count
  long switches = 0;
};

// CPU seconds per process (ticks: a process's own and its ended threads'), and each live thread,
// now.
struct Sample {
  Clock::time_point at;
  std::map<std::string, double> cpu;
  std::map<long, Task> tasks;
};

Sample take() {
  Sample s{Clock::now(), {}, {}};
  std::map<long, std::string> processes = qvbench::children();
  processes[getpid()] = "program";
  for (const auto& [pid, name] : processes) {
    const std::string dir = "/proc/" + std::to_string(pid);
    s.cpu[name] += qvbench::ticks_to_s(qvbench::stat_fields(dir + "/stat"));
    for (long tid : qvbench::list_pids(dir + "/task")) {
      const std::string task = dir + "/task/" + std::to_string(tid);
      std::string comm;
      qvbench::stat_fields(task + "/stat", &comm);
      s.tasks[tid] = {name + "/" + comm, name, qvbench::run_s(task),
                      qvbench::voluntary_switches(task)};
    }
  }
  return s;
}

// What each thread name ("process/thread") and each process did from `before` to `now`: run
// time and wake-ups, counted over the threads alive at `now` (a thread that ended in between
// is left out; a new one counts whole).
struct Delta {
  std::map<std::string, double> process_run, thread_run, thread_wakes;
};

Delta delta(const Sample& before, const Sample& now) {
  Delta d;
  for (const auto& [tid, t] : now.tasks) {
    const auto was = before.tasks.find(tid);
    const bool same = was != before.tasks.end() && was->second.process == t.process;
    const double run = t.run - (same ? was->second.run : 0.0);
    d.process_run[t.process] += run;
    d.thread_run[t.name] += run;
    d.thread_wakes[t.name] += double(t.switches - (same ? was->second.switches : 0));
  }
  return d;
}

using qvbench::Spread;
using qvbench::spread;
using qvbench::value_in;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rest_cost launcher|product [--seconds S] [--rounds N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  double seconds = 30, settle = 10;
  int rounds = 5;
  bool blink = true;       // "--blink off": the caret does not blink (to tell its share)
  int blink_time = 0;      // "--blink-time MS": the caret's blink period set so
  std::string screenshot;  // "--screenshot PNG": what the window shows once settled
  bool focus = true;       // "--focus off": nothing in the page has the focus (no caret at all)
  std::string script;      // "--script JS": run in the page once it has loaded (to try a change)
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") seconds = std::atof(argv[i + 1]);
    if (name == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--settle") settle = std::atof(argv[i + 1]);
    if (name == "--blink") blink = std::string(argv[i + 1]) != "off";
    if (name == "--blink-time") blink_time = std::atoi(argv[i + 1]);
    if (name == "--focus") focus = std::string(argv[i + 1]) != "off";
    if (name == "--screenshot") screenshot = argv[i + 1];
    if (name == "--script") script = argv[i + 1];
  }

  qvtest::TempDir data;
  std::unique_ptr<qvbench::ProductPage> page;
  std::unique_ptr<qvtest::AppDriver> launcher;
  if (mode == "product") {
    page = qvbench::open_product_page(QV_APP_BASE, kHost, kRestingPage, /*with_tray=*/true);
    if (!page) return 1;
  } else if (mode == "launcher") {
    quorvane::RunOptions options;
    options.data_dir = data.path() / "data";
    options.cache_dir = data.path() / "cache";
    auto driver = qvtest::AppDriver::product(std::move(options));
    if (!driver) return std::fprintf(stderr, "app: %s\n", driver.error().c_str()), 1;
    launcher = std::move(*driver);
    if (!launcher->wait_loaded()) return std::fprintf(stderr, "launcher did not load\n"), 1;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto& driver = page ? *page->driver : *launcher;
  if (!blink) g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  if (blink_time > 0)
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", blink_time, nullptr);
  if (!focus) (void)driver.eval("document.activeElement?.blur(); return 0;");
  if (!script.empty()) {
    const auto ran = driver.eval(script + "; return 0;");
    if (!ran.resolved()) std::fprintf(stderr, "script: %s\n", ran.error.c_str());
  }
  std::printf("%s at rest: %s, %.0f s settle, %d rounds of %.0f s\n", mode.c_str(),
              driver.uri().c_str(), settle, rounds, seconds);
  qvtest::run_loop_for(std::chrono::milliseconds(static_cast<long>(settle * 1000)));
  if (!screenshot.empty() && !driver.screenshot(screenshot))
    std::fprintf(stderr, "no screenshot\n");

  // Per process and whole, each round: by ticks, and by the scheduler's count.
  std::map<std::string, std::vector<double>> per_process, per_process_run;
  std::vector<double> whole, whole_run;
  const Sample first = take();
  Sample last = first;
  for (int round = 0; round < rounds; ++round) {
    qvtest::run_loop_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    const Sample now = take();
    const double wall = std::chrono::duration<double>(now.at - last.at).count();
    double sum = 0, sum_run = 0;
    std::printf("round %d:", round + 1);
    const Delta d = delta(last, now);
    for (const auto& [name, cpu] : now.cpu) {
      const double share = 100.0 * (cpu - value_in(last.cpu, name)) / wall;
      const double run = 100.0 * value_in(d.process_run, name) / wall;
      per_process[name].push_back(share);
      per_process_run[name].push_back(run);
      sum += share;
      sum_run += run;
      std::printf("  %s %.2f %% (run %.3f %%)", name.c_str(), share, run);
    }
    whole.push_back(sum);
    whole_run.push_back(sum_run);
    std::printf("  whole %.2f %% (run %.3f %%)\n", sum, sum_run);
    std::fflush(stdout);
    last = now;
  }

  std::printf("%% of a core, median [min, max] over %d rounds: ticks | scheduler's run time\n",
              rounds);
  const auto line = [](const std::string& name, const Spread& t, const Spread& r) {
    std::printf("  %-24s %6.2f [%.2f, %.2f] | %6.3f [%.3f, %.3f]\n", name.c_str(), t.median, t.low,
                t.high, r.median, r.low, r.high);
  };
  for (const auto& [name, shares] : per_process)
    line(name, spread(shares), spread(per_process_run[name]));
  line("whole program", spread(whole), spread(whole_run));

  const double wall = std::chrono::duration<double>(last.at - first.at).count();
  const Delta d = delta(first, last);
  std::vector<std::tuple<double, double, std::string>> threads;
  for (const auto& [name, run] : d.thread_run)
    if (run > 0 || d.thread_wakes.at(name) > 0)
      threads.emplace_back(100.0 * run / wall, d.thread_wakes.at(name) / wall, name);
  std::sort(threads.rbegin(), threads.rend());
  std::printf(
      "the threads that ran most: wake-ups per second and %% of a core, by thread "
      "(process/thread):\n");
  for (std::size_t i = 0; i < threads.size() && i < 15; ++i) {
    const auto& [share, wakes, name] = threads[i];
    std::printf("  %7.2f  %6.3f %%  %s\n", wakes, share, name.c_str());
  }
  return 0;
}
