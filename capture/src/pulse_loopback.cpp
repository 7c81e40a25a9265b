// PulseAudio backend: render endpoints are the server's sinks; a loopback capture records a sink's
// monitor source; the level probe reads a peak-detecting record stream per monitor source.
//
// Every call builds its own main loop and context on the calling thread and tears them down
// before it returns (catalogue, probe) or when its stream is destroyed (capture): nothing is
// shared between threads and nothing is cached between calls.
#include "pulse_loopback.h"

#include "capture/probe.h"
#include "pulse_event_loop.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

namespace capture::pulse {
namespace {

using Clock = std::chrono::steady_clock;

struct ContextRelease {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamRelease {
  void operator()(pa_stream* s) const {
    // Disconnecting a stream whose context already died fails harmlessly.
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
struct OperationRelease {
  void operator()(pa_operation* o) const {
    // A query given up before its answer must not call back into a frame that is gone.
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};
using MainloopPtr = std::unique_ptr<EventLoop>;

// libpulse's own main loop, for the short-lived connections of the catalogue and the probe; a
// capture runs on an EventLoop, which costs fewer system calls per record fragment.
class LibpulseLoop {
 public:
  static std::unique_ptr<LibpulseLoop> create() {
    auto loop = std::unique_ptr<LibpulseLoop>(new LibpulseLoop);
    loop->loop_ = pa_mainloop_new();
    if (loop->loop_ == nullptr) return nullptr;
    return loop;
  }
  ~LibpulseLoop() {
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  LibpulseLoop(const LibpulseLoop&) = delete;
  LibpulseLoop& operator=(const LibpulseLoop&) = delete;

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }
  // One pass; how many sources were dispatched, or -1 on failure.
  int iterate(std::chrono::microseconds timeout) {
    const auto usec = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
    if (pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0) return -1;
    if (pa_mainloop_poll(loop_) < 0) return -1;
    return pa_mainloop_dispatch(loop_);
  }

 private:
  LibpulseLoop() = default;
  pa_mainloop* loop_ = nullptr;
};
using ContextPtr = std::unique_ptr<pa_context, ContextRelease>;
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;
using OperationPtr = std::unique_ptr<pa_operation, OperationRelease>;

// Bounds the number of dispatch rounds of one non-blocking pass so a flood of events cannot keep
// a drain from returning.
constexpr int kMaxDispatchRounds = 256;

// Runs the loop until `done()` holds or `deadline` passes; false on timeout or loop failure.
template <class Loop, class Done>
bool run_until(Loop* loop, Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (loop->iterate(std::chrono::ceil<std::chrono::microseconds>(deadline - now)) < 0)
      return false;
  }
  return true;
}

// Dispatches whatever is ready without waiting.
template <class Loop>
void run_pending(Loop* loop) {
  for (int i = 0; i < kMaxDispatchRounds; ++i) {
    if (loop->iterate(std::chrono::microseconds(0)) <= 0) return;
  }
}

// One connection to the server, owned by the thread that made it. The main loop outlives the
// context and its streams (members are destroyed in reverse order; streams are held elsewhere
// and must be released before the connection).
template <class Loop>
class BasicConnection {
 public:
  static Result<BasicConnection> open(Clock::time_point deadline) {
    BasicConnection c;
    c.loop_ = Loop::create();
    if (!c.loop_) return fail(failure_text(kMainloopNew, PA_ERR_INTERNAL));
    c.context_.reset(pa_context_new(c.loop_->api(), "Quorvane desktop"));
    if (!c.context_) return fail(failure_text(kContextNew, PA_ERR_INTERNAL));
    // Never start a sound server of our own: without one there is nothing to capture.
    if (pa_context_connect(c.context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(failure_text(kContextConnect, pa_context_errno(c.context_.get())));
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = run_until(c.loop_.get(), deadline, [&] {
      state = pa_context_get_state(c.context_.get());
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return fail(failure_text(kContextConnect, PA_ERR_TIMEOUT));
    if (state != PA_CONTEXT_READY)
      return fail(failure_text(kContextConnect, pa_context_errno(c.context_.get())));
    return c;
  }

  Loop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }
  std::unique_ptr<Loop> take_loop() { return std::move(loop_); }
  ContextPtr take_context() { return std::move(context_); }
  int error() const { return pa_context_errno(context_.get()); }

  // Waits until `op` has run its callbacks; false on timeout, a dead context or a cancelled
  // operation.
  bool wait(pa_operation* raw, Clock::time_point deadline) const {
    if (raw == nullptr) return false;
    OperationPtr op(raw);
    const bool settled = run_until(loop(), deadline, [&] {
      return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context()));
    });
    return settled && pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
  }

 private:
  BasicConnection() = default;
  std::unique_ptr<Loop> loop_;
  ContextPtr context_;
};

using Connection = BasicConnection<LibpulseLoop>;
using CaptureConnection = BasicConnection<EventLoop>;

struct SinkEntry {
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

struct SinkQuery {
  std::vector<SinkEntry> sinks;
  bool failed = false;
};

// The sinks in the server's order (by index). Empty with `failed` when the listing failed.
template <class Loop>
SinkQuery query_sinks(const BasicConnection<Loop>& c, Clock::time_point deadline) {
  SinkQuery q;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* query = static_cast<SinkQuery*>(user);
    if (eol < 0) query->failed = true;
    if (eol != 0 || info == nullptr) return;
    SinkEntry e;
    e.name = info->name ? info->name : "";
    e.description = info->description ? info->description : "";
    e.monitor = info->monitor_source_name ? info->monitor_source_name : "";
    e.spec = info->sample_spec;
    e.map = info->channel_map;
    e.state = info->state;
    query->sinks.push_back(std::move(e));
  };
  if (!c.wait(pa_context_get_sink_info_list(c.context(), on_sink, &q), deadline)) q.failed = true;
  if (q.failed) q.sinks.clear();
  return q;
}

// The name of the server's default sink, empty when it names none or cannot be asked.
template <class Loop>
std::string default_sink(const BasicConnection<Loop>& c, Clock::time_point deadline) {
  std::string name;
  auto on_info = [](pa_context*, const pa_server_info* info, void* user) {
    if (info != nullptr && info->default_sink_name != nullptr)
      *static_cast<std::string*>(user) = info->default_sink_name;
  };
  if (!c.wait(pa_context_get_server_info(c.context(), on_info, &name), deadline)) name.clear();
  return name;
}

const SinkEntry* find_sink(const std::vector<SinkEntry>& sinks, std::string_view name) {
  // Byte-exact: the server's own lookup by name would also accept an index or "@DEFAULT_SINK@".
  for (const auto& s : sinks)
    if (!s.name.empty() && s.name == name) return &s;
  return nullptr;
}

// Waits until a record stream just connected is ready. Returns 0, or the PA_ERR_* code of the
// failure.
template <class Loop>
int await_record(const BasicConnection<Loop>& c, pa_stream* stream, Clock::time_point deadline) {
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  const bool settled = run_until(c.loop(), deadline, [&] {
    state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) return PA_ERR_TIMEOUT;
  if (state != PA_STREAM_READY) return c.error() != PA_OK ? c.error() : PA_ERR_UNKNOWN;
  return PA_OK;
}

std::uint32_t bytes_for(const pa_sample_spec& spec, std::chrono::milliseconds span) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(usec), &spec));
}

// Pacing of reconnection attempts after the server went away: the first after 100 ms, each
// further one after twice the previous wait, never more than 2 s apart.
constexpr std::chrono::milliseconds kReconnectFirst{100};
constexpr std::chrono::milliseconds kReconnectMost{2000};

// A record stream for a sink's monitor at the capture's fixed rate, as float in the sink's
// layout: the server converts format and rate, so a capture keeps one rate whichever sink it
// moves to. Null when the server refuses it.
StreamPtr monitor_stream(pa_context* context, const SinkEntry& sink, double rate,
                         pa_sample_spec& spec) {
  spec = {PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), sink.spec.channels};
  const pa_channel_map* map = pa_channel_map_compatible(&sink.map, &spec) ? &sink.map : nullptr;
  return StreamPtr(pa_stream_new(context, "system audio", &spec, map));
}

// Starts recording; the server hands data over in batches of `fragment`.
bool record_monitor(pa_stream* stream, const SinkEntry& sink, const pa_sample_spec& spec,
                    const Options& options) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = bytes_for(spec, options.fragment);
  // DONT_MOVE: when the sink goes away the stream ends instead of being moved by the server to
  // some other source (possibly a microphone); which sink comes next is this capture's choice.
  auto flags = PA_STREAM_DONT_MOVE;
  if (options.adjust_latency)
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
  return pa_stream_connect_record(stream, sink.monitor.c_str(), &attr, flags) >= 0;
}

// A running capture of one sink's monitor that keeps up with the desk. Lives on the capture
// thread, which waits on the main loop until data, a server event or a wake-up arrives.
// - Following (no target, or one that named no sink at start): the server's default sink; when
//   the default changes, the stream moves to the new one.
// - Targeted: that sink only; while it is gone the capture is silent, and when a sink of the
//   same name comes back the capture resumes from it.
// - When the server goes away, the capture reconnects with a bounded backoff and chooses again.
// libpulse callbacks only record what happened; `settle` acts on it after each dispatch, so no
// object is released from inside its own callback.
class MonitorStream final : public CaptureStream {
 public:
  struct Opened {
    MainloopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    pa_sample_spec spec{};
    std::string sink;
    std::optional<std::string> target;  // absent while following the default
  };

  MonitorStream(Opened opened, const Options& options)
      : loop_(std::move(opened.loop)),
        context_(std::move(opened.context)),
        stream_(std::move(opened.stream)),
        recording_(std::move(opened.sink)),
        target_(std::move(opened.target)),
        rate_(static_cast<double>(opened.spec.rate)),
        options_(options) {
    use_spec(opened.spec);
    watch_server();
  }

  ~MonitorStream() override {
    drop_stream();
    drop_context();
  }

  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;

  double sample_rate() const override { return rate_; }

  void drain(SampleBuffer& out) override {
    // Right after a wait the loop has just dispatched, and what is still pending (a release to
    // send, more data on the socket) keeps the next wait from blocking: no extra pass then. A
    // caller that drains without waiting gets the pending events dispatched here.
    if (!std::exchange(waited_, false)) run_pending(loop_.get());
    settle();
    if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) read(out);
  }

  void wait(std::chrono::milliseconds timeout) override {
    auto until = Clock::now() + timeout;
    if (!context_) until = std::min(until, reconnect_at_);
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now());
    // One pass: returns at once when deferred calls are pending (a release to send), else waits
    // until the server's socket, a wake-up or the time says so.
    loop_->iterate(std::max(left, std::chrono::microseconds(0)));
    waited_ = true;
    settle();
  }

  void wake() override { loop_->wake(); }

 private:
  void use_spec(const pa_sample_spec& spec) {
    channels_ = spec.channels;
    frame_bytes_ = pa_frame_size(&spec);
  }

  // Subscribes to the server's and the sinks' events on the current connection.
  void watch_server() {
    pa_context_set_subscribe_callback(
        context_.get(),
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* user) {
          const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
          // The default sink changes with a server event; sinks come and go with sink events.
          if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
              (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE))
            static_cast<MonitorStream*>(user)->choose_wanted_ = true;
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_.get(), mask, nullptr, nullptr))
      pa_operation_unref(op);
    watching_ = true;
    // Whatever changed while nobody watched is looked at once now.
    choose_wanted_ = true;
  }

  // Acts on what the callbacks recorded: a dead connection, a dead stream, a wanted choice.
  void settle() {
    if (context_) {
      const auto state = pa_context_get_state(context_.get());
      if (!PA_CONTEXT_IS_GOOD(state)) {
        drop_stream();
        drop_context();
        reconnect_at_ = Clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, kReconnectMost);
      } else if (state == PA_CONTEXT_READY && !watching_) {
        backoff_ = kReconnectFirst;
        watch_server();
      }
    }
    if (!context_ && Clock::now() >= reconnect_at_) connect();
    if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;

    if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
      // The sink went away (or the server killed the stream): silent until a choice finds one.
      drop_stream();
      choose_wanted_ = true;
    }
    if (query_) {
      if (query_->state != QueryState::kDone && query_->state != QueryState::kFailed) return;
      const bool done = query_->state == QueryState::kDone;
      Query finished = std::move(*query_);
      query_.reset();
      if (done) choose(finished);
    }
    if (choose_wanted_) ask_server();
  }

  enum class QueryState { kRunning, kDone, kFailed };
  struct Query {
    std::string default_sink;
    std::vector<SinkEntry> sinks;
    QueryState state = QueryState::kRunning;
    OperationPtr server_op;
    OperationPtr sinks_op;
  };

  // Asks for the default sink and the sink list; `settle` chooses once both have answered.
  void ask_server() {
    choose_wanted_ = false;
    query_ = std::make_unique<Query>();
    query_->server_op.reset(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* user) {
          if (info != nullptr && info->default_sink_name != nullptr)
            static_cast<Query*>(user)->default_sink = info->default_sink_name;
        },
        query_.get()));
    query_->sinks_op.reset(pa_context_get_sink_info_list(
        context_.get(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol < 0) q->state = QueryState::kFailed;
          if (eol > 0) q->state = QueryState::kDone;
          if (eol != 0 || info == nullptr) return;
          SinkEntry e;
          e.name = info->name ? info->name : "";
          e.monitor = info->monitor_source_name ? info->monitor_source_name : "";
          e.spec = info->sample_spec;
          e.map = info->channel_map;
          q->sinks.push_back(std::move(e));
        },
        query_.get()));
    if (!query_->server_op || !query_->sinks_op) query_->state = QueryState::kFailed;
  }

  void choose(const Query& q) {
    const SinkEntry* sink = find_sink(q.sinks, target_ ? *target_ : q.default_sink);
    if (sink == nullptr || sink->monitor.empty() || sink->spec.channels == 0) {
      drop_stream();
      return;
    }
    if (stream_ && sink->name == recording_) return;  // already there
    drop_stream();
    pa_sample_spec spec{};
    stream_ = monitor_stream(context_.get(), *sink, rate_, spec);
    if (!stream_ || !record_monitor(stream_.get(), *sink, spec, options_)) {
      stream_.reset();
      return;
    }
    recording_ = sink->name;
    use_spec(spec);
  }

  void connect() {
    context_.reset(pa_context_new(loop_->api(), "Quorvane desktop"));
    watching_ = false;
    if (context_ &&
        pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
      return;
    drop_context();
    reconnect_at_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kReconnectMost);
  }

  void drop_stream() {
    broke_ = broke_ || stream_ != nullptr;
    stream_.reset();
    recording_.clear();
  }

  void drop_context() {
    query_.reset();  // cancels what is still running: its callbacks point into the query
    if (context_) pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
    context_.reset();
    watching_ = false;
  }

  void read(SampleBuffer& out) {
    pa_stream* s = stream_.get();
    for (;;) {
      // Peeking an empty queue gives no bytes: no separate size query per fragment (each call
      // into the stream costs a system call for its fork check).
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The server hands record data over in whole frames.
      const std::size_t frames = bytes / frame_bytes_;
      // The first data of a stream that replaced another: the time between them is missing.
      if (std::exchange(broke_, false)) out.mark_break();
      if (data == nullptr) {
        out.append_packet(nullptr, frames, channels_, true);  // a hole: silence in its place
      } else if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        out.append_packet(static_cast<const float*>(data), frames, channels_, false);
      } else {
        aligned_.resize(frames * channels_);
        std::memcpy(aligned_.data(), data, frames * frame_bytes_);
        out.append_packet(aligned_.data(), frames, channels_, false);
      }
      pa_stream_drop(s);
    }
  }

  // Declared first, destroyed last: everything below belongs to it.
  MainloopPtr loop_;
  ContextPtr context_;            // null while the server is away
  std::unique_ptr<Query> query_;  // the choice being asked for, if any
  StreamPtr stream_;              // null while there is no sink to record
  std::string recording_;         // name of the sink stream_ records
  std::optional<std::string> target_;
  double rate_;
  Options options_;
  unsigned channels_ = 0;
  std::size_t frame_bytes_ = 0;
  bool watching_ = false;
  bool choose_wanted_ = false;
  bool broke_ = false;   // a stream ended; the next one's first data follows a break
  bool waited_ = false;  // a wait dispatched since the last drain
  Clock::time_point reconnect_at_{};
  std::chrono::milliseconds backoff_ = kReconnectFirst;
  std::vector<float> aligned_;
};

}  // namespace

std::string failure_text(std::string_view call, int error) {
  std::string text(call);
  text += kFailedSuffix;
  text += pa_strerror(error);
  return text;
}

std::optional<std::string> PulseBackend::unavailable() const {
  auto connection = Connection::open(Clock::now() + options_.handshake_timeout);
  if (!connection) return std::move(connection.error());
  return std::nullopt;
}

std::vector<TapTarget> PulseBackend::list_endpoints() {
  const auto deadline = Clock::now() + options_.handshake_timeout;
  auto connection = Connection::open(deadline);
  if (!connection) return {};
  // The sound server keeps one default sink for every purpose; it has no separate
  // communications role as the Windows endpoints do, so its default is the one marked.
  const std::string fallback = default_sink(*connection, deadline);
  const auto query = query_sinks(*connection, deadline);
  std::vector<TapTarget> targets;
  targets.reserve(query.sinks.size());
  for (const auto& s : query.sinks) {
    if (s.name.empty()) continue;
    targets.push_back({s.name, s.description.empty() ? std::string(kSystemOutput) : s.description,
                       !fallback.empty() && s.name == fallback});
  }
  return targets;
}

Result<std::unique_ptr<CaptureStream>> PulseBackend::open_loopback(
    const std::optional<std::string>& target) {
  const auto deadline = Clock::now() + options_.handshake_timeout;
  auto connection = CaptureConnection::open(deadline);
  if (!connection) return fail(std::move(connection.error()));

  const auto query = query_sinks(*connection, deadline);
  if (query.failed) return fail(failure_text(kGetSinkInfoList, connection->error()));
  // An id that names no sink (or an empty one) selects the default sink, as an absent id does.
  const SinkEntry* sink = target ? find_sink(query.sinks, *target) : nullptr;
  if (sink == nullptr) sink = find_sink(query.sinks, default_sink(*connection, deadline));
  if (sink == nullptr) return fail(std::string(kNoMatchingEndpoint) + pa_strerror(PA_ERR_NOENTITY));

  if (sink->spec.channels == 0 || sink->spec.rate == 0)
    return fail(std::string(kUnexpectedFormat) + std::to_string(sink->spec.channels) + " ch, " +
                std::to_string(sink->spec.rate) + " Hz");
  // The first sink's own rate and layout, as float: what arrives is the mix the sink plays.
  pa_sample_spec spec{};
  StreamPtr stream = monitor_stream(connection->context(), *sink, sink->spec.rate, spec);
  if (!stream) return fail(failure_text(kStreamNew, connection->error()));
  if (!record_monitor(stream.get(), *sink, spec, options_))
    return fail(failure_text(kStreamConnectRecord, connection->error()));
  if (const int error = await_record(*connection, stream.get(), deadline); error != PA_OK)
    return fail(failure_text(kStreamConnectRecord, error));

  // A target that named a sink stays with it; otherwise the capture follows the default.
  std::optional<std::string> keep;
  if (target && sink->name == *target) keep = *target;
  MonitorStream::Opened opened{
      connection->take_loop(), connection->take_context(), std::move(stream), spec, sink->name,
      std::move(keep)};
  return std::make_unique<MonitorStream>(std::move(opened), options_);
}

std::vector<TapLevel> PulseBackend::probe_levels(std::chrono::milliseconds length) {
  const auto deadline = Clock::now() + options_.handshake_timeout;
  auto connection = Connection::open(deadline);
  if (!connection) return {};
  const auto query = query_sinks(*connection, deadline);

  // One peak-detecting stream per monitor, in the sink's own layout: the server sends, per
  // 1/meter_rate seconds, the largest absolute sample value of each channel. The reading is the
  // largest of them, as the Windows endpoint meter reports it; a mono meter stream would read a
  // down-mix instead (half for a one-sided tone, nothing for opposite-phase channels).
  struct Meter {
    const SinkEntry* sink;
    StreamPtr stream;
    float peak = 0.0f;
  };
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // A probe must not wake a sink that the server has suspended for idleness: such a sink is
  // silent, and its meter reads 0.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  auto open_meter = [&](const SinkEntry& s) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, options_.meter_rate,
                              std::max<std::uint8_t>(s.spec.channels, 1)};
    attr.fragsize = static_cast<std::uint32_t>(pa_frame_size(&spec));
    const pa_channel_map* map = pa_channel_map_compatible(&s.map, &spec) ? &s.map : nullptr;
    StreamPtr stream(pa_stream_new(connection->context(), "level meter", &spec, map));
    if (stream && pa_stream_connect_record(stream.get(), s.monitor.c_str(), &attr, flags) < 0)
      stream.reset();
    return stream;
  };
  std::vector<Meter> meters;
  for (const auto& s : query.sinks) {
    if (s.name.empty() || s.monitor.empty()) continue;
    if (auto stream = open_meter(s)) meters.push_back({&s, std::move(stream)});
  }
  // A meter that cannot be opened is left out.
  run_until(connection->loop(), deadline, [&] {
    return std::ranges::none_of(meters, [](const Meter& m) {
      return pa_stream_get_state(m.stream.get()) == PA_STREAM_CREATING;
    });
  });
  std::erase_if(meters, [](const Meter& m) {
    return pa_stream_get_state(m.stream.get()) != PA_STREAM_READY;
  });

  // A ready meter delivers once the server has linked it to the monitor: within tens of
  // milliseconds, and under PipeWire on a busy machine up to a few hundred, past a whole short
  // probe, which would then read a playing sink as silent. So the probe's span starts when the
  // meter of every sink that plays delivers. Now and then PipeWire's meter of a playing sink
  // delivers nothing for seconds on end, where a meter opened afresh mostly delivers at once:
  // such a meter is opened again, once. A sink that does not play is not waited for: it may
  // never deliver to a meter that leaves it asleep.
  auto started = [](const Meter& m) {
    if (m.sink->state != PA_SINK_RUNNING) return true;
    switch (pa_stream_get_state(m.stream.get())) {
      case PA_STREAM_CREATING:
        return false;
      case PA_STREAM_READY: {
        const std::size_t readable = pa_stream_readable_size(m.stream.get());
        return readable > 0 && readable != static_cast<std::size_t>(-1);
      }
      default:
        return true;  // failed: it reads 0
    }
  };
  auto all_started = [&] { return std::ranges::all_of(meters, started); };
  const auto waited = Clock::now();
  const auto give_up = std::min(deadline, waited + options_.meter_start_timeout);
  if (!run_until(connection->loop(), std::min(give_up, waited + options_.meter_reopen_after),
                 all_started) &&
      Clock::now() < give_up) {
    for (auto& m : meters) {
      if (started(m)) continue;
      if (auto stream = open_meter(*m.sink)) m.stream = std::move(stream);
    }
    run_until(connection->loop(), give_up, all_started);
  }

  const int sweeps = probe_sweeps(length);
  auto next = Clock::now();
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    run_pending(connection->loop());
    for (auto& m : meters) {
      // The reading of this sweep: the highest peak delivered since the last one; a stream that
      // failed meanwhile reads 0.0.
      float reading = 0.0f;
      while (pa_stream_get_state(m.stream.get()) == PA_STREAM_READY) {
        const std::size_t readable = pa_stream_readable_size(m.stream.get());
        if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(m.stream.get(), &data, &bytes) < 0 || bytes == 0) break;
        for (std::size_t at = 0; data != nullptr && at + sizeof(float) <= bytes;
             at += sizeof(float)) {
          float v;
          std::memcpy(&v, static_cast<const char*>(data) + at, sizeof v);
          v = std::fabs(v);
          if (v > reading) reading = v;  // NaN never wins a comparison
        }
        pa_stream_drop(m.stream.get());
      }
      if (reading > m.peak) m.peak = reading;
    }
    next += kProbeSweepPeriod;
    // Waiting on the loop rather than sleeping keeps the server's data flowing in meanwhile.
    if (!run_until(connection->loop(), next, [] { return false; }) && Clock::now() < next)
      std::this_thread::sleep_until(next);  // the loop failed: still keep the sweep's pace
  }

  std::vector<TapLevel> levels;
  levels.reserve(meters.size());
  for (const auto& m : meters) levels.push_back({m.sink->name, m.peak});
  meters.clear();  // streams go before their connection
  return levels;
}

}  // namespace capture::pulse

namespace capture {

Backend& system_backend() {
  static pulse::PulseBackend backend;
  return backend;
}

}  // namespace capture
