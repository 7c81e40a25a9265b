// Figures of the shell, side by side with a bare WebKitGTK window. Run under scripts/test-env:
//
//   shell_bench channel [--seconds S]
//     CPU per frame message (1,600 samples: a 3,200-number array literal, about 11 KB) at 10
//     messages a second, in the UI process and in the web process: a bare window calling the
//     page with webkit_web_view_evaluate_javascript, the shell's channel posting from a thread,
//     and a bare window evaluating just "0" (the cost of the call itself).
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

double cpu_ms(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) {
    if (auto s = proc_stat(pid)) total += s->cpu_ms;
  }
  return total;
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

struct Figures {
  double ui_ms = 0;
  double web_ms = 0;
  int messages = 0;
};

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

// Sends one message every 100 ms for `seconds` after a 2 s warm-up, measuring both processes.
// Between messages only the main loop runs, as in the program.
Figures measure(const std::function<void()>& send, int seconds,
                const std::function<long()>& received) {
  idle_loop(2000);
  const auto web = children("WebKitWebProc");
  const long before = received();
  const double ui0 = cpu_ms({getpid()});
  const double web0 = cpu_ms(web);
  struct Sender {
    const std::function<void()>* send;
    int left;
    GMainLoop* loop;
  } sender{&send, seconds * 10, g_main_loop_new(nullptr, FALSE)};
  const int count = sender.left;
  g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Sender*>(p);
        (*s->send)();
        if (--s->left > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      &sender);
  g_main_loop_run(sender.loop);
  g_main_loop_unref(sender.loop);
  idle_loop(300);
  Figures f;
  f.ui_ms = (cpu_ms({getpid()}) - ui0) / count;
  f.web_ms = (cpu_ms(web) - web0) / count;
  f.messages = static_cast<int>(received() - before);
  return f;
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

Figures bare_channel(int seconds, const std::string& script) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kReceiverPage, "https://bench.invalid/");
  pump_until([&] { return loaded; }, 10000ms);
  auto* v = WEBKIT_WEB_VIEW(view);
  const Figures f = measure(
      [&] {
        webkit_web_view_evaluate_javascript(v, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      },
      seconds, [&] { return page_counter(v); });
  gtk_widget_destroy(window);
  g_object_unref(context);
  pump_until([] { return false; }, 500ms);
  return f;
}

Figures shell_channel(int seconds, const std::string& frame) {
  shell::ChannelPtr channel;
  shell::Builder builder;
  builder.handler([&](shell::Invocation& call) {
    if (call.name() != "bench.keep") return false;
    auto c = call.channel((*call.args())["channel"]);
    if (c) channel = *c;
    call.resolve(nullptr);
    return true;
  });
  shell::Config config;
  config.info = {"Bench", "0", "com.quorvane.bench", "unknown"};
  config.windows.push_back(
      {.label = "main", .title = "bench", .url = "index.html", .width = 800, .height = 600});
  const std::string page = std::string(kReceiverPage) +
                           "<script>const c = new window.__QUORVANE__.Channel(window.onFrame);"
                           "window.__QUORVANE__.invoke('bench.keep', {channel: c});</script>";
  config.assets = [page](std::string_view) {
    return std::optional(shell::Asset{page, "text/html"});
  };
  config.access = [](std::string_view, std::string_view, std::string_view o) {
    return o == "quorvane://app";
  };
  char dir_template[] = "/tmp/qv-bench-XXXXXX";
  const char* dir = g_mkdtemp(dir_template);
  config.data_dir = std::string(dir) + "/data";
  config.cache_dir = std::string(dir) + "/cache";
  auto app = std::move(builder).build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "shell: %s\n", app.error().c_str());
    std::exit(1);
  }
  if (!(*app)->start()) std::exit(1);
  pump_until([&] { return channel != nullptr; }, 10000ms);
  if (!channel) {
    std::fprintf(stderr, "the page did not hand over its channel\n");
    std::exit(1);
  }
  WebKitWebView* view = shell::gtk::web_view(**app, "main");
  // The program posts from its pump thread: a thread here hands each message over likewise.
  std::counting_semaphore<1024> to_send(0);
  std::atomic<bool> stop{false};
  std::jthread poster([&] {
    for (;;) {
      to_send.acquire();
      if (stop.load()) return;
      (void)channel->post(frame);
    }
  });
  const Figures f =
      measure([&] { to_send.release(); }, seconds, [&] { return page_counter(view); });
  stop.store(true);
  to_send.release();
  poster.join();
  channel.reset();
  app->reset();
  pump_until([] { return false; }, 500ms);
  std::filesystem::remove_all(dir);
  return f;
}

int channel_bench(int seconds) {
  const std::string frame = frame_literal();
  std::printf(
      "frame message: %zu bytes (1,600 samples as 3,200 byte values), 10 per second, %d s\n",
      frame.size(), seconds);
  const Figures bare = bare_channel(seconds, "window.onFrame(" + frame + ")");
  const Figures channel = shell_channel(seconds, frame);
  const Figures call_only = bare_channel(seconds, "0");
  auto line = [](const char* name, const Figures& f) {
    std::printf("%-34s ui %.3f ms/msg  web %.3f ms/msg  delivered %d\n", name, f.ui_ms, f.web_ms,
                f.messages);
  };
  line("bare evaluate_javascript", bare);
  line("shell channel (post from a thread)", channel);
  line("bare evaluate_javascript of \"0\"", call_only);  // calls no handler: 0 delivered
  std::printf("ratio channel/bare: ui %.2f  web %.2f  (goal <= 1.0)\n", channel.ui_ms / bare.ui_ms,
              channel.web_ms / bare.web_ms);
  std::printf("share of the bare cost that is the call itself: ui %.0f%%  web %.0f%%\n",
              100 * call_only.ui_ms / bare.ui_ms, 100 * call_only.web_ms / bare.web_ms);
  return 0;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int start_bench(const char* self, int runs) {
  std::vector<double> program, bare;
  std::string last_program;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so both see the same warm caches.
    const std::string b = run_capture({QV_BARE_WINDOW, QV_LAUNCHER_PAGE});
    double ms = 0;
    if (auto at = b.find("first_paint_ms="); at != std::string::npos) {
      ms = std::stod(b.substr(at + 15));
      bare.push_back(ms);
    }
    const std::string p = run_capture({self, "start-once"});
    if (auto at = p.find("first_paint_ms="); at != std::string::npos) {
      program.push_back(std::stod(p.substr(at + 15)));
      last_program = p;
    }
    std::printf("run %d: bare %s  program %s", i + 1, b.empty() ? "(failed)\n" : "",
                p.empty() ? "(failed)\n" : "");
    std::printf("%s%s", b.c_str(), p.c_str());
  }
  const double mp = median(program);
  const double mb = median(bare);
  std::printf(
      "start -> launcher painted, median of %zu/%zu runs: program %.1f ms  bare window %.1f ms  "
      "ratio %.2f (goal <= 1.2)\n",
      program.size(), bare.size(), mp, mb, mb > 0 ? mp / mb : 0.0);
  if (!last_program.empty())
    std::printf("resident memory once the launcher shows (last run): %s", last_program.c_str());
  return program.empty() || bare.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  const int value = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "channel") return channel_bench(value > 0 ? value : 20);
  if (mode == "start") return start_bench(argv[0], value > 0 ? value : 7);
  if (mode == "start-once") return start_once();
  std::fprintf(stderr, "usage: %s channel [--seconds S] | start [--runs N]\n", argv[0]);
  return 2;
}
