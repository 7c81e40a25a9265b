#pragma once
// Helpers for tests against a real PulseAudio server (the one scripts/test-env starts, or a
// private one started here): null sinks loaded and unloaded around a test, a player feeding a
// sink from a generator, a private daemon that can be killed, and process counters.
#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"
#include "capture/sample_buffer.h"

namespace qvtest {

// Runs a shell command and returns its standard output (trailing newline removed), or nothing
// when it exits non-zero.
inline std::optional<std::string> run(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  const int status = pclose(pipe.release());
  if (status != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A file name of this test's own, removed when the object goes.
class TempFile {
 public:
  TempFile() {
    char templ[] = "/tmp/qv-test-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd >= 0) close(fd);
    path_ = templ;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A null sink loaded for one test and unloaded when the object goes.
class NullSink {
 public:
  // `properties` is passed as module-null-sink's sink_properties.
  explicit NullSink(std::string name, std::string properties = "", std::string format = "float32le",
                    unsigned rate = 48000, unsigned channels = 2)
      : name_(std::move(name)) {
    std::string cmd = "pactl load-module module-null-sink sink_name=" + name_ +
                      " format=" + format + " rate=" + std::to_string(rate) +
                      " channels=" + std::to_string(channels);
    if (!properties.empty()) cmd += " 'sink_properties=" + properties + "'";
    if (auto out = run(cmd)) module_ = *out;
  }
  ~NullSink() { unload(); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;

  bool loaded() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  void unload() {
    if (!module_.empty()) run("pactl unload-module " + module_);
    module_.clear();
  }

 private:
  std::string name_;
  std::string module_;
};

// Plays interleaved float32 stereo frames from `next` into a sink until stopped (or `next`
// returns false, or the sink goes away). The sink's clock paces it; its buffer keeps the sink
// from running dry. The stream stays on its sink: both servers otherwise move every playing
// stream to a new default sink, so that "a tone on each sink" would not hold across a switch.
class Player {
 public:
  using Generator = std::function<bool(float* frames, std::size_t count)>;  // stereo frames

  Player(const std::string& sink, unsigned rate, Generator next,
         std::chrono::milliseconds buffer = std::chrono::milliseconds(200)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "qv-test");
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, &Player::signal_context, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0)
      return;
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      pa_threaded_mainloop_wait(loop_);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) open(sink, rate, buffer);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok_) return;
    thread_ = std::jthread([this, rate, next = std::move(next)](std::stop_token stop) {
      std::vector<float> chunk(static_cast<std::size_t>(rate / 100) * 2);  // 10 ms
      const std::size_t bytes = chunk.size() * sizeof(float);
      while (!stop.stop_requested() && next(chunk.data(), chunk.size() / 2)) {
        pa_threaded_mainloop_lock(loop_);
        while (!stop.stop_requested() && playing() && pa_stream_writable_size(stream_) < bytes)
          pa_threaded_mainloop_wait(loop_);
        const bool written =
            !stop.stop_requested() && playing() &&
            pa_stream_write(stream_, chunk.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
        pa_threaded_mainloop_unlock(loop_);
        if (!written) break;
        frames_ += chunk.size() / 2;
      }
      finished_ = true;
    });
  }
  ~Player() {
    if (thread_.joinable()) {
      thread_.request_stop();
      pa_threaded_mainloop_lock(loop_);
      pa_threaded_mainloop_signal(loop_, 0);  // a writer waiting for room looks at the stop
      pa_threaded_mainloop_unlock(loop_);
      thread_.join();
    }
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool ok() const { return ok_; }
  bool finished() const { return finished_; }
  std::size_t frames_written() const { return frames_; }

 private:
  // The callbacks wake whoever waits on the loop: the constructor or the writer.
  static void wake(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void signal_context(pa_context*, void* loop) { wake(loop); }
  static void signal_stream(pa_stream*, void* loop) { wake(loop); }
  static void signal_room(pa_stream*, std::size_t, void* loop) { wake(loop); }

  // With the loop locked: connects the stream and waits until it plays or failed.
  void open(const std::string& sink, unsigned rate, std::chrono::milliseconds buffer) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(buffer.count() * 1000, &spec));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    stream_ = pa_stream_new(context_, "test signal", &spec, nullptr);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, &Player::signal_stream, loop_);
    pa_stream_set_write_callback(stream_, &Player::signal_room, loop_);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return;
    while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
    ok_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
  }
  bool playing() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ok_ = false;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// A sine of `hz` at `amplitude` on both channels.
inline Player::Generator sine(double hz, double amplitude, unsigned rate) {
  return [hz, amplitude, rate, n = std::uint64_t{0}](float* out, std::size_t count) mutable {
    for (std::size_t i = 0; i < count; ++i, ++n) {
      const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * double(n) / rate));
      out[2 * i] = out[2 * i + 1] = v;
    }
    return true;
  };
}

inline Player::Generator silence() {
  return [](float* out, std::size_t count) {
    std::fill(out, out + 2 * count, 0.0f);
    return true;
  };
}

// A 1 kHz tone at `amplitude` in qv_headset (44.1 kHz) only, silence in the default qv_speakers:
// what shows which sink a capture took.
struct HeadsetTone {
  explicit HeadsetTone(double amplitude)
      : tone("qv_headset", 44100, sine(1000.0, amplitude, 44100)),
        quiet("qv_speakers", 48000, silence()) {}
  bool ok() const { return tone.ok() && quiet.ok(); }
  Player tone;
  Player quiet;
};

// Drains `stream` every 10 ms for `span` into `buffer`, as the capture thread does.
inline void drain_for(capture::CaptureStream& stream, capture::SampleBuffer& buffer,
                      std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    stream.drain(buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A null sink that has been idle renders its first block only when the timer it set for its
// previous (long) latency fires: up to ~2 s pass before a new recorder sees data. Drains until
// data flows (then a little longer) and discards it; false when nothing came within `limit`.
inline bool wait_for_flow(capture::CaptureStream& stream, capture::SampleBuffer& buffer,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (buffer.size() == 0 && std::chrono::steady_clock::now() < end) {
    stream.drain(buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool flowing = buffer.size() > 0;
  drain_for(stream, buffer, std::chrono::milliseconds(200));
  std::vector<float> discard;
  buffer.drain_into(discard);
  return flowing;
}

// Polls `done` every 10 ms until it holds (true) or `limit` passes (false).
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
  // `done` is asked once per turn and its first "true" is the answer: a condition read from a
  // live system (a probe of a playing sink) may not hold again when asked a second time.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Frequency from the periods between positive zero crossings (linearly interpolated) and
// amplitude from RMS. The periods are read around their median: a few samples that the server
// dropped or padded on a busy machine (a player's underrun, a late read) make one odd period
// each, and bend a count over the whole window, not the tone's own period.
struct ToneReading {
  double hz = 0.0;
  double amplitude = 0.0;
};
inline ToneReading read_tone(const std::vector<float>& x, double rate) {
  ToneReading r;
  if (x.size() < 2) return r;
  std::vector<double> periods;
  double last = -1.0;
  double sum_sq = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    sum_sq += double(x[i]) * x[i];
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + double(-x[i - 1]) / (double(x[i]) - x[i - 1]);
      if (last >= 0.0) periods.push_back(t - last);
      last = t;
    }
  }
  r.amplitude = std::sqrt(sum_sq / double(x.size() - 1)) * std::sqrt(2.0);
  if (periods.empty()) return r;
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0.0;
  long count = 0;
  for (double p : periods) {
    if (std::fabs(p - median) <= 0.1 * median) {
      sum += p;
      ++count;
    }
  }
  r.hz = rate * double(count) / sum;
  return r;
}

inline float peak_of(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// Threads, open descriptors and resident memory of this process.
struct ProcessCounters {
  long threads = 0;
  long fds = 0;
  long rss_kib = 0;
};
inline ProcessCounters counters() {
  ProcessCounters c;
  namespace fs = std::filesystem;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++c.threads;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++c.fds;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) c.rss_kib = std::stol(line.substr(6));
  return c;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A PulseAudio daemon of this test alone, with one null sink "private_out" (48 kHz stereo),
// reachable at `server()`; killed by its PID when the object goes (or by `kill()`).
class PrivateServer {
 public:
  PrivateServer() {
    char templ[] = "/tmp/qv-pulse-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    server_ = "unix:" + dir_ + "/native";
    const std::string socket_arg =
        "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1";
    const std::string sink_arg =
        "--load=module-null-sink sink_name=private_out rate=48000 channels=2";
    std::vector<std::string> args = {
        "pulseaudio",        "-n",       "--daemonize=no", "--exit-idle-time=-1",
        "--use-pid-file=no", socket_arg, sink_arg};
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      // Without a bus or display it cannot claim the session's sound-server bus name, which
      // the test environment's own daemon holds.
      if (kv.starts_with("PULSE_") || kv.starts_with("XDG_RUNTIME_DIR=") ||
          kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("DISPLAY="))
        continue;
      env_store.emplace_back(kv);
    }
    env_store.push_back("PULSE_RUNTIME_PATH=" + dir_);
    env_store.push_back("PULSE_STATE_PATH=" + dir_);
    env_store.push_back("XDG_RUNTIME_DIR=" + dir_);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    for (int i = 0; i < 200 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PrivateServer() {
    kill();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const std::string& server() const { return server_; }
  bool ready() const {
    return pid_ > 0 && run("PULSE_SERVER=" + server_ + " pactl info >/dev/null 2>&1").has_value();
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

// A unix socket that accepts connections (the kernel completes them from the backlog) and never
// says a word: a server that hangs.
class MuteServer {
 public:
  MuteServer() {
    char templ[] = "/tmp/qv-mute-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/native";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    server_ = "unix:" + path;
  }
  ~MuteServer() {
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;
  const std::string& server() const { return server_; }

 private:
  std::string dir_;
  std::string server_;
  int fd_ = -1;
};

}  // namespace qvtest
