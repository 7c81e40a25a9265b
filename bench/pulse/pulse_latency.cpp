// Play -> frame latency and sound-server CPU of a loopback capture, per record fragment size.
//
// Runs inside scripts/test-env (or against any PulseAudio server in PULSE_SERVER). For each
// fragment it plays clicks into a sink through an ordinary media-player-sized buffer (200 ms),
// captures that sink with the PulseAudio backend and the same 100 ms frame cycle the page's pump
// uses, and measures, for every click, the time from the moment the server plays it to the moment
// the frame holding it is handed over. It also reads the sound server's CPU time from
// /proc/<pid>/stat over the run, against a baseline with the player alone.
//
//   pulse_latency [--sink NAME] [--seconds S] [--fragments 10,25,50]
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/frame.h"
#include "capture/loopback.h"
#include "click_player.h"
#include "pulse_loopback.h"

namespace {

using namespace std::chrono_literals;
using qvbench::ClickPlayer;
using qvbench::Clock;
using qvbench::cpu_seconds;
using qvbench::percentile;
using qvbench::server_pid;

struct Figures {
  double p50 = 0, p95 = 0, max = 0;
  std::size_t clicks = 0, found = 0, late = 0;  // late: over 130 ms
  double server_cpu = 0;                        // share of one core
};

Figures measure(const std::string& sink, std::chrono::milliseconds fragment, double seconds,
                std::optional<long> server) {
  Figures f;
  ClickPlayer player(sink);
  if (!player.ok()) return f;
  capture::pulse::PulseBackend backend({.fragment = fragment});
  auto buffer = std::make_shared<capture::SampleBuffer>();
  auto capture = capture::LoopbackCapture::start(backend, sink, buffer);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    return f;
  }
  // Let the idle sink settle into the new latency before anything is measured.
  const auto settle = Clock::now() + 3s;
  capture::run_frame_cycles([&] { return Clock::now() >= settle; }, *buffer, capture->sample_rate(),
                            [](auto) {});
  player.take();
  player.clicking(true);

  const double cpu0 = server ? cpu_seconds(*server) : 0.0;
  const auto begin = Clock::now();
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Clock::time_point> onsets;
  bool high = false;
  capture::run_frame_cycles([&] { return Clock::now() >= end; }, *buffer, capture->sample_rate(),
                            [&](std::span<const std::int16_t> pcm) {
                              const auto now = Clock::now();
                              for (auto v : pcm) {
                                const bool loud = v > 16000;
                                if (loud && !high) onsets.push_back(now);
                                high = loud;
                              }
                            });
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  if (server) f.server_cpu = (cpu_seconds(*server) - cpu0) / wall;
  player.clicking(false);
  capture->stop();

  const auto played = player.take();
  const auto latencies = qvbench::latencies_ms(played, onsets);
  f.clicks = played.size();
  f.found = latencies.size();
  f.late = static_cast<std::size_t>(
      std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 130.0; }));
  f.p50 = percentile(latencies, 0.50);
  f.p95 = percentile(latencies, 0.95);
  f.max = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
  return f;
}

double player_only_cpu(const std::string& sink, double seconds, long server) {
  ClickPlayer player(sink);
  std::this_thread::sleep_for(2s);
  const double cpu0 = cpu_seconds(server);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (cpu_seconds(server) - cpu0) / std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sink = "qv_speakers";
  double seconds = 20;
  std::vector<int> fragments = {10, 25, 50, 100};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sink") {
      sink = argv[i + 1];
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--fragments") {
      fragments.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) fragments.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr,
                   "usage: pulse_latency [--sink NAME] [--seconds S] [--fragments 10,25]\n");
      return 2;
    }
  }
  const auto server = server_pid();
  if (!server) std::fprintf(stderr, "sound server process not found: no CPU figures\n");
  const double baseline = server ? player_only_cpu(sink, seconds / 2, *server) : 0.0;
  std::printf("sink %s, %.0f s per fragment; server CPU with the player alone: %.2f %% of a core\n",
              sink.c_str(), seconds, baseline * 100);
  std::printf("%9s %7s %9s %9s %9s %7s %12s %15s\n", "fragment", "clicks", "p50 ms", "p95 ms",
              "max ms", ">130", "server CPU", "server extra");
  for (int fragment : fragments) {
    const auto f = measure(sink, std::chrono::milliseconds(fragment), seconds, server);
    std::printf("%6d ms %3zu/%-3zu %9.1f %9.1f %9.1f %7zu %10.2f %% %13.2f %%\n", fragment, f.found,
                f.clicks, f.p50, f.p95, f.max, f.late, f.server_cpu * 100,
                (f.server_cpu - baseline) * 100);
    std::fflush(stdout);
  }
  return 0;
}
