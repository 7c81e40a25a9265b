// Play -> frame latency and sound-server CPU of a loopback capture, per record fragment size.
//
// Runs inside scripts/test-env (or against any PulseAudio server in PULSE_SERVER). For each
// fragment it plays clicks into a sink through an ordinary media-player-sized buffer (200 ms),
// captures that sink with the PulseAudio backend and the same 100 ms frame cycle the page's pump
// uses, and measures, for every click, the time from the moment the server plays it to the moment
// the frame holding it is handed over. It also reads the CPU time of the sound server's processes
// (under PipeWire: pipewire, wireplumber and pipewire-pulse) and of this process from
// /proc/<pid>/stat, each against the player alone measured in the same round. Rounds interleave
// the fragments. A fragment written with a trailing "n" ("100n") is asked without
// PA_STREAM_ADJUST_LATENCY: it sizes the batches only, and the sink keeps its own latency.
//
//   pulse_latency [--sink NAME] [--seconds S] [--rounds N] [--fragments 10,25,100n]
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

struct Figures {
  std::vector<double> latencies;  // ms, one per click found
  std::size_t clicks = 0;
  double server_cpu = 0;  // share of one core, every process of the sound server
  double own_cpu = 0;     // this process: the capture, its frame cycle and the player
};

// One configuration of the record stream: its fragment, and whether it asks the server to run
// the sink at that latency (written "100" and "100n" on the command line).
struct Config {
  int fragment_ms = 25;
  bool adjust = true;
  std::string name() const { return std::to_string(fragment_ms) + (adjust ? "" : "n"); }
};

double own_cpu_seconds() {
  return qvbench::cpu_seconds(static_cast<long>(getpid()));
}

Figures measure(const std::string& sink, const Config& config, double seconds,
                const std::vector<long>& server) {
  Figures f;
  ClickPlayer player(sink);
  if (!player.ok()) return f;
  capture::pulse::PulseBackend backend(
      {.fragment = std::chrono::milliseconds(config.fragment_ms), .adjust_latency = config.adjust});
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

  const double server0 = cpu_seconds(server);
  const double own0 = own_cpu_seconds();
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
  f.server_cpu = (cpu_seconds(server) - server0) / wall;
  f.own_cpu = (own_cpu_seconds() - own0) / wall;
  player.clicking(false);
  capture->stop();

  const auto played = player.take();
  f.latencies = qvbench::latencies_ms(played, onsets);
  f.clicks = played.size();
  return f;
}

// The sound server's and this process's CPU with the player alone (no capture).
std::pair<double, double> player_only_cpu(const std::string& sink, double seconds,
                                          const std::vector<long>& server) {
  ClickPlayer player(sink);
  std::this_thread::sleep_for(2s);
  const double server0 = cpu_seconds(server);
  const double own0 = own_cpu_seconds();
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  return {(cpu_seconds(server) - server0) / wall, (own_cpu_seconds() - own0) / wall};
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {percentile(v, 0.5), v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string sink = "qv_speakers";
  double seconds = 20;
  int rounds = 1;
  std::vector<Config> configs{{10}, {25}, {50}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sink") {
      sink = argv[i + 1];
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (name == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--fragments") {
      configs.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');)
        configs.push_back({std::stoi(item), !item.ends_with('n')});
    } else {
      std::fprintf(stderr,
                   "usage: pulse_latency [--sink NAME] [--seconds S] [--rounds N] "
                   "[--fragments 10,25,100n]\n");
      return 2;
    }
  }
  const auto server = qvbench::server_pids();
  if (server.empty()) std::fprintf(stderr, "sound server process not found: no CPU figures\n");
  std::printf("sink %s, %.0f s per fragment, %d rounds; sound server processes:", sink.c_str(),
              seconds, rounds);
  for (long pid : server) std::printf(" %ld", pid);
  std::printf("\n");
  std::fflush(stdout);

  // Rounds interleave the configurations, each against the player alone measured in the same
  // round, so that a server whose cost drifts moves every configuration alike.
  struct Totals {
    std::vector<double> latencies, server_extra, own_extra, whole;
    std::size_t clicks = 0;
  };
  std::vector<Totals> totals(configs.size());
  std::vector<double> baselines;
  for (int round = 0; round < rounds; ++round) {
    const auto [server_base, own_base] = player_only_cpu(sink, seconds / 2, server);
    baselines.push_back(server_base * 100);
    for (std::size_t c = 0; c < configs.size(); ++c) {
      const auto f = measure(sink, configs[c], seconds, server);
      auto& t = totals[c];
      t.latencies.insert(t.latencies.end(), f.latencies.begin(), f.latencies.end());
      t.clicks += f.clicks;
      t.server_extra.push_back((f.server_cpu - server_base) * 100);
      t.own_extra.push_back((f.own_cpu - own_base) * 100);
      t.whole.push_back(t.server_extra.back() + t.own_extra.back());
      std::fprintf(stderr, "round %d %s: server extra %.2f %%, own %.2f %%, clicks %zu/%zu\n",
                   round + 1, configs[c].name().c_str(), t.server_extra.back(), t.own_extra.back(),
                   f.latencies.size(), f.clicks);
    }
  }
  const auto base = spread(baselines);
  std::printf("server with the player alone: %.2f %% of a core [%.2f, %.2f]\n", base.median,
              base.low, base.high);
  std::printf("CPU as %% of a core, median [min, max] over rounds; latency pooled over rounds\n");
  std::printf("%9s %9s %7s %7s %7s %20s %20s %20s\n", "fragment", "clicks", "p50 ms", "p95 ms",
              "max ms", "server extra", "capture (own)", "whole tap");
  for (std::size_t c = 0; c < configs.size(); ++c) {
    const auto& t = totals[c];
    const auto s = spread(t.server_extra), o = spread(t.own_extra), w = spread(t.whole);
    const double max =
        t.latencies.empty() ? 0.0 : *std::max_element(t.latencies.begin(), t.latencies.end());
    std::printf(
        "%9s %4zu/%-4zu %7.1f %7.1f %7.1f %6.2f [%5.2f, %5.2f] %6.2f [%5.2f, %5.2f] "
        "%6.2f [%5.2f, %5.2f]\n",
        (configs[c].name() + " ms").c_str(), t.latencies.size(), t.clicks,
        percentile(t.latencies, 0.5), percentile(t.latencies, 0.95), max, s.median, s.low, s.high,
        o.median, o.low, o.high, w.median, w.low, w.high);
  }
  return 0;
}
