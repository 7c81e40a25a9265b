#pragma once
// Shared by the PulseAudio benchmarks: the sound server's process and CPU time, a player of
// clicks that notes when each one is played, percentiles.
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

namespace qvbench {

using Clock = std::chrono::steady_clock;

// The PID of the server listening on PULSE_SERVER's socket: the process holding that socket.
inline std::optional<long> server_pid() {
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

// The sound server's processes: the one on PULSE_SERVER's socket and, under PipeWire, the
// graph's own daemons (pipewire, wireplumber) of the same runtime folder, since a record stream
// costs the graph as well as its PulseAudio server.
inline std::vector<long> server_pids() {
  std::vector<long> pids;
  const auto socket_owner = server_pid();
  if (!socket_owner) return pids;
  pids.push_back(*socket_owner);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return pids;
  const std::string want = std::string("XDG_RUNTIME_DIR=") + runtime;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm_file(proc.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm != "pipewire" && comm != "wireplumber") continue;
    std::ifstream environ_file(proc.path() / "environ", std::ios::binary);
    for (std::string entry; std::getline(environ_file, entry, '\0');) {
      if (entry == want) {
        pids.push_back(std::stol(pid));
        break;
      }
    }
  }
  return pids;
}

// utime + stime of a process, in seconds.
inline double cpu_seconds(long pid) {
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

inline double cpu_seconds(const std::vector<long>& pids) {
  double sum = 0;
  for (long pid : pids) sum += cpu_seconds(pid);
  return sum;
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

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5));
  return v[at];
}

// For each onset found in the frames, the time since the click it belongs to was played (the last
// one played before the onset arrived), in milliseconds.
inline std::vector<double> latencies_ms(const std::vector<Clock::time_point>& played,
                                        const std::vector<Clock::time_point>& onsets) {
  std::vector<double> out;
  for (const auto& t : onsets) {
    auto it = std::upper_bound(played.begin(), played.end(), t);
    if (it == played.begin()) continue;
    out.push_back(std::chrono::duration<double, std::milli>(t - *std::prev(it)).count());
  }
  return out;
}

}  // namespace qvbench
