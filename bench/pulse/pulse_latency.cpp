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
#include "pulse_loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The PID of the server listening on PULSE_SERVER's socket: the process holding that socket.
std::optional<long> server_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || std::strncmp(server, "unix:", 5) != 0) return std::nullopt;
  const std::string path = server + 5;
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line, inode;
  std::getline(unix_sockets, line);
  while (std::getline(unix_sockets, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, node, name;
    fields >> num >> refs >> proto >> flags >> type >> state >> node >> name;
    if (name == path) inode = node;
  }
  if (inode.empty()) return std::nullopt;
  const std::string want = "socket:[" + inode + "]";
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == want && std::stol(pid) != getpid())
        return std::stol(pid);
    }
  }
  return std::nullopt;
}

// utime + stime of a process, in seconds.
double cpu_seconds(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Plays silence with a short click every 400-600 ms and notes when each click is played: the
// moment its write returned plus the stream's playback latency at that moment.
class ClickPlayer {
 public:
  explicit ClickPlayer(const std::string& sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200'000, &spec));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    simple_ = pa_simple_new(nullptr, "qv-bench", PA_STREAM_PLAYBACK, sink.c_str(), "clicks", &spec,
                            nullptr, &attr, &error);
    if (simple_ == nullptr) {
      std::fprintf(stderr, "player: %s\n", pa_strerror(error));
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mt19937 random(7);
      std::vector<float> chunk(480 * 2);  // 10 ms
      int until_click = 50;
      while (!stop.stop_requested()) {
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        const bool click = clicking_ && --until_click <= 0;
        if (click) {
          std::fill(chunk.begin(), chunk.begin() + 48 * 2, 0.8f);  // 1 ms burst
          until_click = 40 + int(random() % 20);
        }
        int err = 0;
        if (pa_simple_write(simple_, chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
        if (click) {
          const auto written = Clock::now();
          const pa_usec_t latency = pa_simple_get_latency(simple_, &err);
          // The click is the first sample of the chunk just written: it plays `latency` minus
          // the chunk's length from now.
          const auto ahead = std::chrono::microseconds(latency > 10'000 ? latency - 10'000 : 0);
          std::lock_guard lock(mutex_);
          played_.push_back(written + ahead);
        }
      }
    });
  }
  ~ClickPlayer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (simple_ != nullptr) pa_simple_free(simple_);
  }
  bool ok() const { return simple_ != nullptr; }
  void clicking(bool on) { clicking_ = on; }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(played_, {});
  }

 private:
  pa_simple* simple_ = nullptr;
  std::atomic<bool> clicking_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> played_;  // guarded by mutex_
  std::jthread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5));
  return v[at];
}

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
  std::vector<double> latencies;
  for (const auto& t : onsets) {
    // The click this onset belongs to: the last one played before it was handed over.
    auto it = std::upper_bound(played.begin(), played.end(), t);
    if (it == played.begin()) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(t - *std::prev(it)).count());
  }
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
