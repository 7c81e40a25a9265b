// Figures of the shell, side by side with a bare WebKitGTK window. Run under scripts/test-env:
//
//   shell_bench channel [--rounds N]
//     CPU per frame message (1,600 samples: a 3,200-number array, about 11 KB of JSON) at 10
//     messages a second, in the UI process and in the web process: a bare window calling the
//     page with webkit_web_view_evaluate_javascript, the shell's channel posting from a thread
//     as the program uses it (through the web-process extension), the same channel with scripts
//     (a shell without the extension), and the bare window evaluating just "0" (the cost of the
//     call itself). The sides run side by side in short alternating rounds, with one more side:
//     the bare call handed to the main loop from a thread, as every producer on another thread
//     must (which shows what the shell adds beyond that hand-over); the figures are the median
//     and spread of the per-round ratios, which stay steady on a busy machine where whole runs
//     do not.
//
//   shell_bench start [--runs N]
//     Time from process start to the launcher page painted, the program against the bare window
//     of bench/launcher (same page, same paint probe), median of N fresh processes each, their
//     ratio, and the resident memory of the program's processes once the launcher shows.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "shell/gtk.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;

// ---- /proc

struct ProcStat {
  int ppid = 0;
  std::string comm;
  double cpu_ms = 0;  // user + system
};

std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return std::nullopt;
  s.ppid = std::stoi(f[1]);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / tick;
  return s;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Children of this process whose command name contains `what`.
std::vector<int> children(const char* what) {
  std::vector<int> pids;
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  const char* name = nullptr;
  while (dir != nullptr && (name = g_dir_read_name(dir)) != nullptr) {
    const int pid = std::atoi(name);
    if (pid <= 0) continue;
    auto s = proc_stat(pid);
    if (s && s->ppid == getpid() && s->comm.find(what) != std::string::npos) pids.push_back(pid);
  }
  if (dir != nullptr) g_dir_close(dir);
  return pids;
}

double since_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  std::string field;
  while (rest >> field) f.push_back(field);
  const double start_ticks = std::stod(f[19]);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6 - start_ticks * 1e3 / sysconf(_SC_CLK_TCK);
}

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

// ---- channel delivery

constexpr const char* kReceiverPage = R"(<!doctype html><body>receiver<script>
window.received = 0; window.sum = 0;
window.onFrame = (a) => { window.received++; window.sum += a.length; };
</script>)";

// One frame message: 1,600 16-bit samples as 3,200 byte values.
std::string frame_literal() {
  std::mt19937 random(7);
  std::string s = "[";
  for (int i = 0; i < 3200; ++i) {
    if (i) s += ',';
    s += std::to_string(random() % 256);
  }
  return s + "]";
}

// CPU time of a process from its CPU-time clock: nanosecond accounting, where the tick counts
// of /proc/<pid>/stat are too coarse for rounds of a few messages.
double process_cpu_ms(int pid) {
  clockid_t clock{};
  if (clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The web process this process started last: the one of the view just loaded.
int newest_web_process(const std::vector<int>& before) {
  int found = 0;
  for (int pid : children("WebKitWebProc")) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) found = std::max(found, pid);
  }
  return found;
}

// Runs the main loop alone (no polling of our own) for `ms`.
void idle_loop(guint ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      ms,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

long page_counter(WebKitWebView* view) {
  long value = -1;
  bool done = false;
  struct Box {
    long* value;
    bool* done;
  } box{&value, &done};
  webkit_web_view_evaluate_javascript(
      view, "window.received", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* b = static_cast<Box*>(data);
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v != nullptr) {
          *b->value = jsc_value_to_int32(v);
          g_object_unref(v);
        }
        *b->done = true;
      },
      &box);
  pump_until([&] { return done; }, 5000ms);
  return value;
}

// One way of handing frame messages to a page, with the web process that runs the page. A side
// either sends from the main loop (`send`, called every 100 ms by a timer) or paces itself from
// a thread of its own (`send_paced(n)`: n messages 100 ms apart), as the program's pump does.
struct Side {
  std::function<void()> send;
  std::function<void(int)> send_paced;
  int web_pid = 0;
  WebKitWebView* view = nullptr;  // whose window.received counts the messages handled
};

struct Cost {
  double ui_ms = 0;   // per message, this process (the poster thread included)
  double web_ms = 0;  // per message, the side's web process
};

// One round: `messages` sends 100 ms apart, as the pump does, then 100 ms for the last one to
// be handled. Between sends only the main loop runs, as in the program.
Cost run_round(const Side& side, int messages) {
  const double ui0 = process_cpu_ms(0);
  const double web0 = process_cpu_ms(side.web_pid);
  if (side.send_paced) {
    side.send_paced(messages);
    idle_loop(static_cast<guint>(100 * messages + 100));
    return {(process_cpu_ms(0) - ui0) / messages, (process_cpu_ms(side.web_pid) - web0) / messages};
  }
  struct Sender {
    const Side* side;
    int left;
    GMainLoop* loop;
  } sender{&side, messages, g_main_loop_new(nullptr, FALSE)};
  g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Sender*>(p);
        s->side->send();
        if (--s->left > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      &sender);
  g_main_loop_run(sender.loop);
  g_main_loop_unref(sender.loop);
  idle_loop(100);
  return {(process_cpu_ms(0) - ui0) / messages, (process_cpu_ms(side.web_pid) - web0) / messages};
}

// A thread that makes `n` posts 100 ms apart when asked, sleeping in between, as the program's
// pump thread does (so no timer of the main loop is involved: the loop wakes only for what the
// post hands it).
class Pacer {
 public:
  explicit Pacer(std::function<void()> post) : post_(std::move(post)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        to_send_.acquire();
        if (stop.stop_requested()) return;
        auto next = std::chrono::steady_clock::now();
        for (int i = batch_.load(); i > 0 && !stop.stop_requested(); --i) {
          next += 100ms;
          std::this_thread::sleep_until(next);
          post_();
        }
      }
    });
  }
  ~Pacer() {
    thread_.request_stop();
    to_send_.release();
  }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void start(int messages) {
    batch_.store(messages);
    to_send_.release();
  }

 private:
  std::function<void()> post_;
  std::counting_semaphore<1024> to_send_{0};
  std::atomic<int> batch_{0};  // messages of the next round
  std::jthread thread_;
};

// A bare window on the receiver page, in a web context (and web process) of its own.
class BareWindow {
 public:
  BareWindow() {
    const auto before = children("WebKitWebProc");
    context_ = webkit_web_context_new_ephemeral();
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show_all(window_);
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    view_ = WEBKIT_WEB_VIEW(view);
    webkit_web_view_load_html(view_, kReceiverPage, "https://bench.invalid/");
    pump_until([&] { return loaded; }, 10000ms);
    web_pid_ = newest_web_process(before);
    g_signal_handlers_disconnect_by_data(view, &loaded);
  }
  ~BareWindow() {
    pacer_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  BareWindow(const BareWindow&) = delete;
  BareWindow& operator=(const BareWindow&) = delete;

  // A side that evaluates `script` in the page for each message, from a timer of the main loop.
  Side side(const std::string& script) const { return {evaluator(script), {}, web_pid_, view_}; }

  // The same, but each message comes from a thread and is handed to the main loop with the
  // shell's hand-over: what any producer on another thread pays before the engine call.
  Side side_from_thread(const std::string& script) {
    auto evaluate = evaluator(script);
    pacer_ = std::make_unique<Pacer>([evaluate] { shell::run_on_main_later(evaluate); });
    return {{}, [this](int messages) { pacer_->start(messages); }, web_pid_, view_};
  }

 private:
  std::function<void()> evaluator(const std::string& script) const {
    WebKitWebView* v = view_;
    return [v, script] {
      webkit_web_view_evaluate_javascript(v, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    };
  }

  std::unique_ptr<Pacer> pacer_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int web_pid_ = 0;
};

// The shell's own window on the receiver page, which hands the program a channel; a thread
// posts on it every 100 ms, sleeping in between, as the program's pump thread does (so no timer
// of the main loop is involved: the loop wakes only for the delivery). `extension`: whether the
// shell finds its web-process extension (as the program does) or sends scripts.
class ShellWindow {
 public:
  ShellWindow(std::string frame, bool extension) : frame_(std::move(frame)) {
    shell::Builder builder;
    builder.handler([this](shell::Invocation& call) {
      if (call.name() != "bench.keep") return false;
      auto c = call.channel((*call.args())["channel"]);
      if (c) channel_ = *c;
      call.resolve(nullptr);
      return true;
    });
    shell::Config config;
    config.info = {"Bench", "0", "com.quorvane.bench", "unknown"};
    config.windows.push_back(
        {.label = "main", .title = "bench", .url = "index.html", .width = 800, .height = 600});
    const std::string page = std::string(kReceiverPage) +
                             "<script>const c = new window.__SHELL__.Channel(window.onFrame);"
                             "window.__SHELL__.invoke('bench.keep', {channel: c});</script>";
    config.assets = [page](std::string_view) {
      return std::optional(shell::Asset{page, "text/html"});
    };
    config.access = [](std::string_view, std::string_view, std::string_view o) {
      return o == "shell://app";
    };
    char dir_template[] = "/tmp/qv-bench-XXXXXX";
    dir_ = g_mkdtemp(dir_template);
    config.data_dir = dir_ + "/data";
    config.cache_dir = dir_ + "/cache";
    config.web_extensions_dir = extension ? QV_WEB_EXTENSIONS_DIR : dir_ + "/no-extension";
    const auto before = children("WebKitWebProc");
    auto app = std::move(builder).build(std::move(config));
    if (!app) {
      std::fprintf(stderr, "shell: %s\n", app.error().c_str());
      std::exit(1);
    }
    app_ = std::move(*app);
    if (!app_->start()) std::exit(1);
    pump_until([&] { return channel_ != nullptr; }, 10000ms);
    if (!channel_) {
      std::fprintf(stderr, "the page did not hand over its channel\n");
      std::exit(1);
    }
    view_ = shell::gtk::web_view(*app_, "main");
    web_pid_ = newest_web_process(before);
    // Each post hands over a fresh text, as the pump hands over each frame it encoded.
    pacer_ = std::make_unique<Pacer>([this] { (void)channel_->post(std::string(frame_)); });
  }
  ~ShellWindow() {
    pacer_.reset();
    channel_.reset();
    app_.reset();
    pump_until([] { return false; }, 500ms);
    std::filesystem::remove_all(dir_);
  }
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  Side side() {
    return {{}, [this](int messages) { pacer_->start(messages); }, web_pid_, view_};
  }
  shell::gtk::DeliveryCounts counts() { return shell::gtk::delivery_counts(*app_); }

 private:
  std::string frame_;
  std::string dir_;
  shell::ChannelPtr channel_;
  std::unique_ptr<shell::App> app_;
  WebKitWebView* view_ = nullptr;
  int web_pid_ = 0;
  std::unique_ptr<Pacer> pacer_;
};

// Median and spread of per-round ratios.
struct Spread {
  double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}

void print_spread(const char* name, const Spread& s) {
  std::printf("  %-34s median %.2f  quartiles %.2f-%.2f  range %.2f-%.2f\n", name, s.median, s.q1,
              s.q3, s.min, s.max);
}

int channel_bench(int rounds) {
  constexpr int kMessages = 5;  // per side and round: half a second at the pump's rate
  const std::string frame = frame_literal();
  std::printf(
      "frame message: %zu bytes (1,600 samples as 3,200 byte values), 10 per second; %d rounds of "
      "%d messages per side, the sides interleaved\n",
      frame.size(), rounds, kMessages);
  // All at once, each page in its own web process: a round of each side in turn, the
  // order reversed every other round, so that whatever else the machine does meets each side
  // alike and every ratio compares sides measured moments apart.
  BareWindow bare_window;
  ShellWindow script_window(frame, false);
  ShellWindow road_window(frame, true);
  const std::string bare_script = "window.onFrame(" + frame + ")";
  const Side sides[] = {bare_window.side(bare_script), script_window.side(), bare_window.side("0"),
                        bare_window.side_from_thread(bare_script), road_window.side()};
  enum { kBare, kChannel, kCallOnly, kBareThread, kRoad, kSides };
  const int pids[] = {sides[kBare].web_pid, sides[kChannel].web_pid, sides[kRoad].web_pid};
  if (std::ranges::find(pids, 0) != std::end(pids) || pids[0] == pids[1] || pids[0] == pids[2] ||
      pids[1] == pids[2]) {
    std::fprintf(stderr, "could not tell the three web processes apart\n");
    return 1;
  }
  const long received_before[] = {page_counter(sides[kBare].view),
                                  page_counter(sides[kChannel].view),
                                  page_counter(sides[kRoad].view)};
  const auto road_before = road_window.counts();
  const auto script_before = script_window.counts();
  for (int i = 0; i < 2; ++i) {  // warm-up, not counted
    for (const Side& s : sides) (void)run_round(s, kMessages);
  }
  // Per-round ratios of one side's cost to another's, in each process.
  struct Ratio {
    int side, to;
    const char* title;
    std::vector<double> ui, web;
  };
  Ratio ratios[] = {
      {kRoad, kCallOnly, "channel / the call of \"0\" (goal <= 0.25)", {}, {}},
      {kRoad, kChannel, "channel / channel as scripts", {}, {}},
      {kChannel, kBare, "channel as scripts / bare evaluate_javascript", {}, {}},
      {kBareThread, kBare, "bare handed over from a thread / bare (the hand-over)", {}, {}},
      {kChannel, kBareThread, "channel as scripts / bare handed over from a thread", {}, {}},
      {kCallOnly, kBare, "the call of \"0\" / bare (the call itself)", {}, {}},
  };
  std::vector<Cost> totals(kSides);
  for (int r = 0; r < rounds; ++r) {
    Cost cost[kSides];
    for (int k = 0; k < kSides; ++k) {
      const int side = r % 2 == 0 ? k : kSides - 1 - k;
      cost[side] = run_round(sides[side], kMessages);
    }
    for (int k = 0; k < kSides; ++k) {
      totals[k].ui_ms += cost[k].ui_ms / rounds;
      totals[k].web_ms += cost[k].web_ms / rounds;
    }
    for (Ratio& q : ratios) {
      if (cost[q.to].ui_ms > 0) q.ui.push_back(cost[q.side].ui_ms / cost[q.to].ui_ms);
      if (cost[q.to].web_ms > 0) q.web.push_back(cost[q.side].web_ms / cost[q.to].web_ms);
    }
  }
  // Each page counts the frames its handler saw: the bare page (fed by two sides) and the
  // channels' pages must each have seen every message sent to them, each by its own road.
  const int sent = (rounds + 2) * kMessages;
  const long delivered[] = {page_counter(sides[kBare].view) - received_before[0],
                            page_counter(sides[kChannel].view) - received_before[1],
                            page_counter(sides[kRoad].view) - received_before[2]};
  const auto road = road_window.counts();
  const auto scripts = script_window.counts();
  const auto by_socket = road.by_socket - road_before.by_socket;
  const auto by_message = road.by_message - road_before.by_message;
  const auto road_scripts = road.by_script - road_before.by_script;
  const auto script_extension =
      scripts.by_socket + scripts.by_message - script_before.by_socket - script_before.by_message;
  std::printf("mean CPU per message (this process includes the posting thread):\n");
  const char* names[] = {"bare evaluate_javascript", "shell channel as scripts",
                         "bare evaluate_javascript of \"0\"", "bare, handed over from a thread",
                         "shell channel (the extension)"};
  for (int k = 0; k < kSides; ++k) {
    std::printf("  %-34s ui %.3f ms  web %.3f ms\n", names[k], totals[k].ui_ms, totals[k].web_ms);
  }
  std::printf(
      "frames handled by the page: bare %ld of %d, channel as scripts %ld of %d, channel %ld of "
      "%d\nthe channel's batches: %llu on the extension's socket, %llu as user messages, %llu as "
      "scripts; the script side's through the extension: %llu\n",
      delivered[0], 2 * sent, delivered[1], sent, delivered[2], sent,
      static_cast<unsigned long long>(by_socket), static_cast<unsigned long long>(by_message),
      static_cast<unsigned long long>(road_scripts),
      static_cast<unsigned long long>(script_extension));
  for (const Ratio& q : ratios) {
    std::printf("per-round ratio %s, %zu rounds:\n", q.title, q.ui.size());
    print_spread("UI process", spread(q.ui));
    print_spread("web process", spread(q.web));
  }
  const bool roads_kept = by_socket > 0 && road_scripts == 0 && script_extension == 0;
  return delivered[0] == 2 * sent && delivered[1] == sent && delivered[2] == sent && roads_kept ? 0
                                                                                                : 1;
}

// ---- start to painted

// After the page's own script: the second frame callback comes once the chosen view is drawn.
constexpr const char* kPaintProbe =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "webkit.messageHandlers.painted.postMessage(0)));";

int start_once() {
  char dir_template[] = "/tmp/qv-bench-XXXXXX";
  const char* dir = g_mkdtemp(dir_template);
  quorvane::RunOptions options;
  options.data_dir = std::string(dir) + "/com.quorvane.desktop";
  options.cache_dir = std::string(dir) + "/cache";
  auto app = quorvane::build_application(options);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text.c_str());
    return 1;
  }
  struct Paint {
    bool done = false;
    double ms = 0;
  } paint;
  shell::gtk::on_view_created(**app, [&paint](WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, "painted");
    g_signal_connect(
        content, "script-message-received::painted",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer p) {
          auto* state = static_cast<Paint*>(p);
          state->ms = since_start_ms();
          state->done = true;
        }),
        &paint);
    WebKitUserScript* probe =
        webkit_user_script_new(kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  });
  if (auto started = (*app)->start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  pump_until([&] { return paint.done; }, 30000ms);
  if (!paint.done) return 1;
  long web = 0, network = 0;
  for (int pid : children("WebKitWebProc")) web += rss_kib(pid);
  for (int pid : children("WebKitNetwork")) network += rss_kib(pid);
  std::printf("program first_paint_ms=%.1f rss_kib ui=%ld web=%ld network=%ld\n", paint.ms,
              rss_kib(getpid()), web, network);
  std::fflush(stdout);
  app->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

std::string run_capture(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                    &status, nullptr)) {
    return "";
  }
  std::string s = out != nullptr ? out : "";
  g_free(out);
  return s;
}

int start_bench(const char* self, int runs) {
  std::vector<double> program, bare, ratio;
  std::string last_program;
  auto paint_ms = [](const std::string& out) -> std::optional<double> {
    const auto at = out.find("first_paint_ms=");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(out.substr(at + 15));
  };
  for (int i = 0; i < runs; ++i) {
    // Alternating, so both see the same warm caches; each pair gives one ratio.
    const std::string b = run_capture({QV_BARE_WINDOW, QV_LAUNCHER_PAGE});
    const std::string p = run_capture({self, "start-once"});
    const auto bms = paint_ms(b);
    const auto pms = paint_ms(p);
    if (bms) bare.push_back(*bms);
    if (pms) {
      program.push_back(*pms);
      last_program = p;
    }
    if (bms && pms && *bms > 0) ratio.push_back(*pms / *bms);
    std::printf("run %d: bare %s  program %s", i + 1, b.empty() ? "(failed)\n" : "",
                p.empty() ? "(failed)\n" : "");
    std::printf("%s%s", b.c_str(), p.c_str());
  }
  std::printf(
      "start -> launcher painted, medians of %zu/%zu runs: program %.1f ms  bare window "
      "%.1f ms\n",
      program.size(), bare.size(), spread(program).median, spread(bare).median);
  std::printf("per-run ratio program / bare window (goal <= 1.2), %zu pairs:\n", ratio.size());
  print_spread("start to painted", spread(ratio));
  if (!last_program.empty())
    std::printf("resident memory once the launcher shows (last run): %s", last_program.c_str());
  return ratio.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  const int value = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "channel") return channel_bench(value > 0 ? value : 40);
  if (mode == "start") return start_bench(argv[0], value > 0 ? value : 7);
  if (mode == "start-once") return start_once();
  std::fprintf(stderr, "usage: %s channel [--rounds N] | start [--runs N]\n", argv[0]);
  return 2;
}
