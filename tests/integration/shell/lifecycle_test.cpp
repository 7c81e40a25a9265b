// Start and end of the real application: the shell-version marker and the stored data it keeps
// or clears, the ways the event loop ends and with which code, and a start without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "shell/gtk.h"

namespace {

using qvtest::AppDriver;
using qvtest::Outcome;
using namespace std::chrono_literals;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LifecycleTest : public ::testing::Test {
 protected:
  quorvane::RunOptions options() const {
    return {.data_dir = data_.path() / "com.quorvane.desktop",
            .cache_dir = data_.path() / "cache",
            .without_tray = true};
  }
  std::filesystem::path marker() const {
    return data_.path() / "com.quorvane.desktop" / "shell-version";
  }

  std::unique_ptr<AppDriver> start() {
    auto driver = AppDriver::product(options());
    EXPECT_TRUE(driver) << driver.error();
    if (!driver) return nullptr;
    auto loaded = (*driver)->wait_loaded();
    EXPECT_TRUE(loaded) << loaded.error();
    return std::move(*driver);
  }

  qvtest::TempDir data_;
};

// The marker decides whether what the pages stored survives the start.
TEST_F(LifecycleTest, VersionMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no marker file
    bool cleared;
  };
  const Case kCases[] = {
      {"first start (no marker)", std::nullopt, false},
      {"same version", "0.1.4", false},
      {"changed version", "0.1.3", true},
      {"same version with spaces and a line end", "  0.1.4\r\n", false},
      {"same version after a non-breaking space", "\u00a00.1.4\u2003", false},
      {"invalid UTF-8", "0.1.4\xff", false},
      {"invalid UTF-8 of another version", "\xc3\x28 0.1.3", false},
      {"empty marker", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      auto seed = start();
      ASSERT_TRUE(seed);
      const Outcome stored = seed->eval(
          "localStorage.setItem('qv.test', 'kept'); return localStorage.getItem('qv.test');");
      ASSERT_TRUE(stored.resolved()) << stored;
    }
    if (c.marker) {
      std::ofstream(marker(), std::ios::binary | std::ios::trunc) << *c.marker;
    } else {
      std::filesystem::remove(marker());
    }

    auto app = start();
    ASSERT_TRUE(app);
    EXPECT_EQ(read_file(marker()), "0.1.4");
    const char* read = "return localStorage.getItem('qv.test');";
    if (c.cleared) {
      // The clearing is asked for, not awaited: it lands shortly after the start.
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        const Outcome o = app->eval(read);
        ASSERT_TRUE(o.resolved()) << o;
        gone = o.value.is_null();
        if (!gone) qvtest::pump_for(50ms);
      }
      EXPECT_TRUE(gone) << "the stored value survived a version change";
      // Gone for good: a reload reads nothing either.
      ASSERT_TRUE(app->load("quorvane://app/index.html"));
      const Outcome after = app->eval(read);
      EXPECT_TRUE(after.resolved() && after.value.is_null()) << after;
    } else {
      qvtest::pump_for(500ms);
      const Outcome o = app->eval(read);
      ASSERT_TRUE(o.resolved()) << o;
      EXPECT_EQ(o.value, "kept");
    }
  }
}

// A marker that cannot be written does not stop the start.
TEST_F(LifecycleTest, UnwritableMarkerIsIgnored) {
  std::filesystem::create_directories(marker());  // a directory where the file should be
  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_TRUE(std::filesystem::is_directory(marker()));
  const Outcome o = app->eval("return await window.__QUORVANE__.invoke('app.version');");
  EXPECT_TRUE(o.resolved()) << o;
}

// A page ends the process with the code it gives.
TEST_F(LifecycleTest, ProcessExitEndsTheLoopWithTheCode) {
  auto app = start();
  ASSERT_TRUE(app);
  const Outcome bad =
      app->eval("return await window.__QUORVANE__.invoke('process.exit', {code: 'x'});");
  ASSERT_TRUE(bad.rejected()) << bad;
  EXPECT_EQ(
      bad.value,
      "invalid args `code` for command `process.exit`: expected a 32-bit integer, found \"x\"");
  EXPECT_FALSE(app->app().finished());

  WebKitWebView* view = app->view();
  shell::gtk::run_on_main_later([view] {
    webkit_web_view_evaluate_javascript(view,
                                        "window.__QUORVANE__.invoke('process.exit', {code: 7})", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  auto code = app->app().run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(app->view(), nullptr) << "the window should be gone";
}

// Codes that are no 32-bit integer, a raw bytes body and a deeply nested value are refused with
// a decoding text, and the process goes on; the page's arguments are sent as they are.
TEST_F(LifecycleTest, ProcessExitRefusesWhatItCannotDecode) {
  auto app = start();
  ASSERT_TRUE(app);
  struct Case {
    const char* name;
    std::string body;  // a script expression
    const char* type;
    std::string want;
  };
  const std::string deep = "'{\"code\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'";
  const Case kCases[] = {
      {"2^64-1", "'{\"code\":18446744073709551615}'", "text/plain",
       "invalid args `code` for command `process.exit`: expected a 32-bit integer, found "
       "18446744073709551615"},
      {"2^31", "'{\"code\":2147483648}'", "text/plain",
       "invalid args `code` for command `process.exit`: expected a 32-bit integer, found "
       "2147483648"},
      {"-2^31-1", "'{\"code\":-2147483649}'", "text/plain",
       "invalid args `code` for command `process.exit`: expected a 32-bit integer, found "
       "-2147483649"},
      {"bytes", "new Uint8Array([1, 2, 3])", "application/octet-stream",
       "command process.exit expected a value for key code but the IPC call used a bytes "
       "payload"},
      {"100,000 levels", deep, "text/plain",
       "invalid args for command `process.exit`: the arguments are nested more than 128 levels "
       "deep"},
      {"100 levels", "'{\"code\":' + '['.repeat(100) + ']'.repeat(100) + '}'", "text/plain",
       "invalid args `code` for command `process.exit`: expected a 32-bit integer, found " +
           std::string(80, '[') + "\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // As the bridge sends them: JSON text in the URL, or the mark of a bytes payload.
    const std::string query = std::string(c.type) == "text/plain"
                                  ? "'args=' + encodeURIComponent(" + c.body + ")"
                                  : "'bytes=1'";
    const Outcome o = app->eval("const r = await fetch('ipc://localhost/process.exit?' + " + query +
                                ", {method: 'POST'});\nreturn [r.status, await r.json()];");
    ASSERT_TRUE(o.resolved()) << o;
    EXPECT_EQ(o.value, (nlohmann::json{400, c.want}));
    EXPECT_FALSE(app->app().finished());
  }
  const Outcome after = app->eval("return await window.__QUORVANE__.invoke('app.version');");
  EXPECT_TRUE(after.resolved()) << after;
}

// Closing the window ends the loop with 0; nothing intercepts the close.
TEST_F(LifecycleTest, ClosingTheWindowEndsWithZero) {
  auto app = start();
  ASSERT_TRUE(app);
  GtkWindow* window = shell::gtk::gtk_window(app->app(), "main");
  ASSERT_NE(window, nullptr);
  shell::gtk::run_on_main_later([window] { gtk_window_close(window); });
  auto code = app->app().run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app->app().window("main"), nullptr);
}

// The window is made as configured: title, size, minimum size, icon.
TEST_F(LifecycleTest, WindowFromTheConfiguration) {
  auto app = start();
  ASSERT_TRUE(app);
  GtkWindow* window = shell::gtk::gtk_window(app->app(), "main");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Quorvane");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  // The minimum size holds against a request to shrink.
  gtk_window_resize(window, 400, 300);
  qvtest::pump_for(300ms);
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
}

// Nothing in the program polls the system's memory: the engine's monitor would wake it every
// 5 s, at rest too, for some thousand one-byte reads of /proc.
TEST_F(LifecycleTest, NoThreadPollsTheSystemsMemory) {
  auto app = start();
  ASSERT_TRUE(app);
  qvtest::pump_for(300ms);
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto name = read_file(task.path() / "comm");
    if (!name) continue;
    ++threads;
    EXPECT_EQ(name->find("PressureMonitor"), std::string::npos) << *name;
  }
  EXPECT_GT(threads, 1);
}

// Without a display the program ends with 101 and says why, in one line, without crashing.
TEST(ProgramTest, NoDisplayEndsWith101) {
  const auto run = qvtest::run_child({qvtest::program_path()}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_TRUE(run.err.starts_with("error while running Quorvane desktop: cannot open display"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
}

}  // namespace

namespace {

// A page's restart starts the program anew with the same arguments and ends this process with 0;
// the new process runs on its own.
TEST(ProgramTest, RestartStartsAnewAndEnds) {
  qvtest::TempDir dir;
  const auto first = qvtest::run_child({QV_RESTART_PROBE, dir.path().string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const auto exit_of = [&](int n) {
    std::ifstream in(dir.path() / ("exit" + std::to_string(n)));
    int code = -1;
    in >> code;
    return in ? code : -1;
  };
  EXPECT_EQ(exit_of(1), 0);
  // The second start is no child of ours: wait for its mark.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (exit_of(2) == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(exit_of(2), 5);
  int count = 0;
  std::ifstream(dir.path() / "count") >> count;
  EXPECT_EQ(count, 2);
}

}  // namespace

namespace {

// After an upgrade has replaced the program's file, a restart starts the new file, not the old
// image the running process came from.
TEST(ProgramTest, RestartAfterUpgradeStartsTheNewFile) {
  qvtest::TempDir dir;
  const auto program = dir.path() / "probe";
  std::filesystem::copy_file(QV_RESTART_PROBE, program);
  const auto first = qvtest::run_child({program.string(), dir.path().string(), "--replace-self"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const auto read = [&](const std::string& name) {
    std::ifstream in(dir.path() / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read("exit2").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read("exit2"), "5");
  EXPECT_EQ(read("exe1"), program.string());
  EXPECT_EQ(read("exe2"), program.string());
}

}  // namespace
