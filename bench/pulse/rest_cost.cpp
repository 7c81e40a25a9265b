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
#include <vector>

#include "fixture.h"
#include "process_meter.h"
#include "product_page.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kHost = std::string("meet.") + QV_APP_BASE;

constexpr const char* kRestingPage = R"(<!doctype html><title>meeting</title><p>Meeting</p>)";

// CPU seconds per process and voluntary switches per thread ("process/thread"), now.
struct Sample {
  Clock::time_point at;
  std::map<std::string, double> cpu;
  std::map<std::string, long> switches;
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
      s.switches[name + "/" + comm] += qvbench::voluntary_switches(task);
    }
  }
  return s;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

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

  std::map<std::string, std::vector<double>> per_process;
  std::vector<double> whole;
  const Sample first = take();
  Sample last = first;
  for (int round = 0; round < rounds; ++round) {
    qvtest::run_loop_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    const Sample now = take();
    const double wall = std::chrono::duration<double>(now.at - last.at).count();
    double sum = 0;
    std::printf("round %d:", round + 1);
    for (const auto& [name, cpu] : now.cpu) {
      const auto before = last.cpu.find(name);
      const double share = 100.0 * (cpu - (before == last.cpu.end() ? 0.0 : before->second)) / wall;
      per_process[name].push_back(share);
      sum += share;
      std::printf("  %s %.2f %%", name.c_str(), share);
    }
    whole.push_back(sum);
    std::printf("  whole %.2f %%\n", sum);
    std::fflush(stdout);
    last = now;
  }

  std::printf("%% of a core, median [min, max] over %d rounds:\n", rounds);
  for (const auto& [name, shares] : per_process) {
    const auto s = spread(shares);
    std::printf("  %-24s %6.2f [%.2f, %.2f]\n", name.c_str(), s.median, s.low, s.high);
  }
  const auto w = spread(whole);
  std::printf("  %-24s %6.2f [%.2f, %.2f]\n", "whole program", w.median, w.low, w.high);

  const double wall = std::chrono::duration<double>(last.at - first.at).count();
  std::vector<std::pair<double, std::string>> wakes;
  for (const auto& [name, count] : last.switches) {
    const auto before = first.switches.find(name);
    const long n = count - (before == first.switches.end() ? 0 : before->second);
    if (n > 0) wakes.emplace_back(n / wall, name);
  }
  std::sort(wakes.rbegin(), wakes.rend());
  std::printf("wake-ups per second, by thread (process/thread):\n");
  for (std::size_t i = 0; i < wakes.size() && i < 15; ++i)
    std::printf("  %7.2f  %s\n", wakes[i].first, wakes[i].second.c_str());
  return 0;
}
