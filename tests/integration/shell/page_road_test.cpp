// The road channel messages take into a page: the shell's web-process extension, which the
// program finds beside its executable (and these tests in the build tree), or scripts when it
// is not there. On either road the page gets the same values, in order, only in the document
// that made the channel; a page can neither reach the road nor take another document's
// messages.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "gtk/page_road.h"
#include "protocol.h"
#include "shell/gtk.h"
#include "test_app_config.h"

namespace {

using qvtest::AppDriver;
using qvtest::Outcome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPage = "<!doctype html><title>first</title><body>first page";
// The next document makes its first channel (number 1, as the first page's was) before anything
// else runs, and keeps whatever reaches it.
constexpr const char* kNextPage = R"(<!doctype html><title>next</title><script>
window.got = [];
window.fresh = new window.__testBridge.Channel((m) => window.got.push(m));
</script><body>next page)";

enum class Road { extension, scripts };
constexpr Road kRoads[] = {Road::extension, Road::scripts};
const char* road_name(Road road) {
  return road == Road::extension ? "extension" : "scripts";
}

// The extension's module as the build tree holds it.
fs::path page_road_module() {
  std::error_code ec;
  const fs::path module = fs::path(QV_WEB_EXTENSIONS_DIR) / QV_PAGE_ROAD_MODULE;
  const fs::path real = fs::canonical(module, ec);
  return ec ? module : real;
}

// The web processes that `parent` started and that are still there.
std::vector<int> web_processes(int parent) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProc"))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Whether process `pid` has the build tree's extension module loaded.
bool maps_page_road(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  const std::string module = page_road_module().string();
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with(module)) return true;
  }
  return false;
}

bool any_maps_page_road(int parent) {
  for (int pid : web_processes(parent)) {
    if (maps_page_road(pid)) return true;
  }
  return false;
}

// Hands `json` as message `index` of channel `channel` to the view's current document the way
// `road` carries a batch, addressed to the document `token`: what a delivery that was under way
// when the view moved on does when it arrives.
void deliver_as(Road road, WebKitWebView* view, const std::string& token, std::uint64_t channel,
                std::uint64_t index, const std::string& json) {
  namespace wire = shell::gtk::page_road;
  if (road == Road::extension) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("a(ttbay)"));
    g_variant_builder_add(
        &items, "(ttb@ay)", static_cast<guint64>(channel), static_cast<guint64>(index), FALSE,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, json.data(), json.size(), sizeof(char)));
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new(wire::kDeliver, g_variant_new("(s@a(ttbay))", token.c_str(),
                                                              g_variant_builder_end(&items))),
        nullptr, nullptr, nullptr);
  } else {
    const std::string script = shell::detail::delivery_script(
        "__testBridge", token, {shell::detail::Delivery{channel, index, json}});
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

class PageRoadTest : public ::testing::Test {
 protected:
  // Starts the application, finding the extension on `road` or not at all; `extensions` names
  // the folder the shell looks in instead.
  void start(Road road, std::optional<fs::path> extensions = std::nullopt) {
    stop();
    shell::Builder builder;
    builder.handler(qvtest::keep_channel(kept_));
    // test.stream: posts `count` messages {"n": i} on `channel` from a thread of its own,
    // `pause` ms apart (none: at once), until a post fails; with `frames`, every other one as a
    // frame [i, 0, 255] instead (which travels as bytes); with `pad`, each message also carries
    // a text of that many bytes.
    builder.handler([this](shell::Invocation& call) {
      if (call.name() != "test.stream") return false;
      auto channel = call.channel((*call.args())["channel"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      const int count = (*call.args())["count"].get<int>();
      const auto pause = std::chrono::milliseconds((*call.args()).value("pause", 0));
      const bool frames = (*call.args()).value("frames", false);
      const std::string pad((*call.args()).value("pad", 0), 'x');
      refused_ = false;
      worker_ =
          std::jthread([this, channel = *channel, count, pause, frames, pad](std::stop_token stop) {
            for (int i = 0; i < count && !stop.stop_requested(); ++i) {
              nlohmann::json value{{"n", i}};
              if (!pad.empty()) value["pad"] = pad;
              const std::string message =
                  frames && i % 2 == 1 ? "[" + std::to_string(i % 256) + ",0,255]" : value.dump();
              if (!channel->post(message)) {
                refused_ = true;
                return;
              }
              if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
          });
      call.resolve(nullptr);
      return true;
    });

    shell::Config config = qvtest::test_app_config(
        data_.path(), [](std::string_view path) -> std::optional<shell::Asset> {
          if (path == "/next.html") return shell::Asset{kNextPage, "text/html"};
          return shell::Asset{kPage, "text/html"};
        });
    // Empty: the fixture's, the build tree's extension.
    if (extensions) {
      config.web_extensions_dir = *extensions;
    } else if (road == Road::scripts) {
      config.web_extensions_dir = data_.path() / "no-extension-here";
    }
    auto driver = AppDriver::custom(std::move(builder), std::move(config));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_loaded());
  }

  void stop() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
    kept_.reset();
    driver_.reset();
  }
  void TearDown() override { stop(); }

  shell::gtk::DeliveryCounts counts() { return shell::gtk::delivery_counts(driver_->app()); }

  // Makes a channel in the page whose messages' `n` go to window.got, streams `count` messages
  // on it and answers what arrived once all have or after a few seconds.
  Outcome stream(int count) {
    return driver_->eval("const count = " + std::to_string(count) + R"(;
      window.got = [];
      const channel = new window.__testBridge.Channel((m) => window.got.push(m.n));
      await window.__testBridge.invoke('test.stream', {channel, count});
      const deadline = Date.now() + 5000;
      while (window.got.length < count && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 10));
      return window.got;)");
  }

  // Makes a channel in the page whose messages go to window.got as they are, kept in kept_.
  void collect() {
    const Outcome ready = driver_->eval(R"(
      window.got = [];
      const channel = new window.__testBridge.Channel((m) => window.got.push(m));
      await window.__testBridge.invoke('test.keep', {channel});
      return 1;)");
    ASSERT_TRUE(ready.resolved()) << ready;
    ASSERT_TRUE(kept_);
  }
  // What `result` (a script expression) makes of window.got once it holds `count` messages, or
  // after a few seconds.
  Outcome collected(std::size_t count, const std::string& result = "window.got") {
    return driver_->eval("const count = " + std::to_string(count) + R"(;
      const deadline = Date.now() + 5000;
      while (window.got.length < count && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 10));
      return )" + result +
                         ";");
  }

  static nlohmann::json in_order(int count) {
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < count; ++i) all.push_back(i);
    return all;
  }

  qvtest::TempDir data_;
  std::unique_ptr<AppDriver> driver_;
  shell::ChannelPtr kept_;
  std::jthread worker_;
  std::atomic<bool> refused_{false};
};

// The program's road is the extension: the page's web process has loaded it and it handed every
// batch to the bridge, none went as a script. Without it, every batch is a script.
TEST_F(PageRoadTest, EachRoadCarriesEveryMessageInOrder) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    const Outcome got = stream(400);
    ASSERT_TRUE(got.resolved()) << got;
    EXPECT_EQ(got.value, in_order(400));
    // Replies of the extension come back after the page has handled the batch.
    ASSERT_TRUE(qvtest::pump_until([&] {
      const auto c = counts();
      return c.by_socket + c.by_message + c.by_script > 0;
    }));
    qvtest::pump_for(200ms);
    const auto c = counts();
    if (road == Road::extension) {
      // The socket from the document's first batches on, if the extension had taken it by then;
      // user messages before.
      EXPECT_GT(c.by_socket, 0u);
      EXPECT_EQ(c.by_script, 0u);
      EXPECT_TRUE(any_maps_page_road(getpid())) << "no web process has " << page_road_module();
    } else {
      EXPECT_EQ(c.by_socket + c.by_message, 0u);
      EXPECT_GT(c.by_script, 0u);
    }
  }
}

// Once the extension holds the document's socket, a message posted from any thread is written
// to it by the post itself: the program's main loop need not run for it (it is asleep here), and
// only the page's web process wakes.
TEST_F(PageRoadTest, APostReachesTheSocketWithoutTheMainLoop) {
  start(Road::extension);
  ASSERT_NO_FATAL_FAILURE(collect());
  // Until the extension has taken the socket, messages go the main loop's way.
  int sent = 0;
  ASSERT_TRUE(qvtest::pump_until([&] {
    const auto before = counts().by_socket;
    EXPECT_TRUE(kept_->post(std::to_string(sent++)));
    return counts().by_socket == before + 1;
  }));
  const auto before = counts();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(kept_->post(std::to_string(sent++)));
  const auto after = counts();
  EXPECT_EQ(after.by_socket, before.by_socket + 50);
  EXPECT_EQ(after.by_message + after.by_script, before.by_message + before.by_script);

  const Outcome got = collected(sent);
  ASSERT_TRUE(got.resolved()) << got;
  EXPECT_EQ(got.value, in_order(sent));
}

// A page that falls behind fills its socket: what does not fit goes as the engine's user
// messages, which the page may get before or after packets written later. It still gets every
// message once, in order.
TEST_F(PageRoadTest, APageThatFallsBehindGetsEveryMessageInOrder) {
  start(Road::extension);
  constexpr int kCount = 2000;
  const Outcome got = driver_->eval("const count = " + std::to_string(kCount) + R"(;
    window.got = [];
    const channel = new window.__testBridge.Channel((m) => {
      // Busy with the first message for a second, while the rest keep coming.
      if (m.n === 0) { const until = Date.now() + 1000; while (Date.now() < until) {} }
      window.got.push(m.n);
    });
    await window.__testBridge.invoke('test.stream', {channel, count, pad: 2000});
    const deadline = Date.now() + 20000;
    while (window.got.length < count && Date.now() < deadline)
      await new Promise((r) => setTimeout(r, 10));
    return window.got;)");
  ASSERT_TRUE(got.resolved()) << got;
  EXPECT_EQ(got.value, in_order(kCount));
  qvtest::pump_for(200ms);  // the last replies
  const auto c = counts();
  EXPECT_GT(c.by_socket, 0u);
  EXPECT_GT(c.by_message, 0u) << "the socket never filled: the test shows nothing";
  EXPECT_EQ(c.by_script, 0u);
}

// The page gets each message as the value of its JSON, whichever road and form it travels in
// (frames as bytes, everything else as text).
TEST_F(PageRoadTest, ThePageGetsTheSameValuesOnEitherRoad) {
  std::mt19937 random(11);
  std::string frame = "[";
  for (int i = 0; i < 3200; ++i) frame += (i ? "," : "") + std::to_string(random() % 256);
  frame += "]";
  struct Case {
    const char* name;
    std::string json;
    // What the page gets when the message is written into a script, where that is not the
    // value of the JSON: a literal takes a "__proto__" key as the record's prototype.
    const char* by_script = nullptr;
  };
  const Case kCases[] = {
      {"a frame", frame},
      {"bytes at the edges", "[0,9,10,99,100,255]"},
      {"an empty array", "[]"},
      {"a number past a byte", "[255,256]"},
      {"spaces", "[1, 2]"},
      {"negative and fractional numbers", "[-1,0.5,2e3,1e21,-2.5e-7]"},
      {"a nested record", R"({"a":[true,false,null],"b":{"c":"d","e":[[1],[2,[3]]]}})"},
      {"a text with escapes", R"("quote \" backslash \\ tab \t é \u00e9 \ud83d\ude00 \u2028")"},
      {"a bare number", "42"},
      {"a bare string", R"("[1,2]")"},
      {"a record with a __proto__ key", R"({"__proto__":{"x":1},"y":2})", R"({"y":2})"},
  };
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    ASSERT_NO_FATAL_FAILURE(collect());
    for (const auto& c : kCases) ASSERT_TRUE(kept_->post(c.json)) << c.name;
    const Outcome got =
        collected(std::size(kCases), "window.got.map((m) => [Array.isArray(m), m])");
    ASSERT_TRUE(got.resolved()) << got;
    ASSERT_EQ(got.value.size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].name);
      const auto want = nlohmann::json::parse(
          road == Road::scripts && kCases[i].by_script ? kCases[i].by_script : kCases[i].json);
      EXPECT_EQ(got.value[i][0], want.is_array());
      EXPECT_EQ(got.value[i][1], want);
    }
  }
}

// What a page's onmessage starts with a promise goes on at once, as after any other task of
// the page, not only when the page next runs something else.
TEST_F(PageRoadTest, PromisesStartedInOnmessageSettleWithoutAnotherTask) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    const Outcome ready = driver_->eval(R"(
      window.got = [];
      window.settled = [];
      const channel = new window.__testBridge.Channel((m) => {
        window.got.push(m);
        Promise.resolve(m).then((v) => window.settled.push(v));
      });
      await window.__testBridge.invoke('test.keep', {channel});
      return 1;)");
    ASSERT_TRUE(ready.resolved()) << ready;
    ASSERT_TRUE(kept_->post("7"));
    // The page runs nothing of its own meanwhile; the first thing the check below does is read.
    qvtest::pump_for(300ms);
    const Outcome o = driver_->eval("return [window.got.slice(), window.settled.slice()];");
    ASSERT_TRUE(o.resolved()) << o;
    EXPECT_EQ(o.value, nlohmann::json::parse("[[7], [7]]"));
  }
}

// A page that tries to put something of its own in the bridge's place, or to hear the road from
// a frame, gets nothing, and its own channel still gets everything.
TEST_F(PageRoadTest, AHostilePageCannotReachTheRoad) {
  struct Case {
    const char* name;
    const char* attack;  // page script; window.steal(...) records what reached it
  };
  const Case kCases[] = {
      {"assigns __deliver", "window.__testBridge.__deliver = steal;"},
      {"redefines the global",
       "Object.defineProperty(window, '__testBridge', {value: {__deliver: steal}});"},
      {"deletes and assigns the global",
       "delete window.__testBridge; window.__testBridge = {__deliver: steal};"},
      {"puts a getter of the name on Window.prototype",
       "Object.defineProperty(Window.prototype, '__testBridge', "
       "{get: () => ({__deliver: steal}), configurable: true});"},
      {"replaces JSON.parse, Function.prototype.call and apply",
       "JSON.parse = steal; Function.prototype.call = steal; Function.prototype.apply = steal;"},
      {"replaces what makes arrays of a typed array's values",
       "Array.prototype.slice = steal; Array.prototype.map = steal; Array.from = steal;"
       "Function.prototype.bind = steal; Uint8Array.prototype[Symbol.iterator] = steal;"},
      {"puts setters for the first elements on Array.prototype",
       "for (const k of ['0', '1', '2']) Object.defineProperty(Array.prototype, k, "
       "{set: steal, configurable: true});"},
      {"keeps a global of the name in a frame",
       "const f = document.createElement('iframe');"
       "f.srcdoc = '<script>window.__testBridge = {__deliver: (...a) => parent.steal(...a)};"
       "<\\/script>';"
       "const loaded = new Promise((r) => { f.onload = r; });"
       "document.body.append(f); await loaded;"},
  };
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(driver_->load("testown://app/index.html"));
      // The stream starts first (the call's own answer is read with JSON.parse), then the page
      // attacks while the messages come.
      const Outcome o = driver_->eval(std::string(R"(
        // Kept in maps: some attacks below take the page's own array stores too.
        window.stolen = new Map();
        const steal = (...a) => { window.stolen.set(window.stolen.size, String(a).slice(0, 40)); };
        window.steal = steal;
        window.got = new Map();
        const channel = new window.__testBridge.Channel(
            (m) => window.got.set(window.got.size, m.n === undefined ? m[0] : m.n));
        await window.__testBridge.invoke('test.stream', {channel, count: 60, pause: 5,
                                                         frames: true});
        try {
          )") + c.attack + R"(
        } catch (e) {}
        const deadline = Date.now() + 5000;
        while (window.got.size < 60 && Date.now() < deadline)
          await new Promise((r) => setTimeout(r, 10));
        await new Promise((r) => setTimeout(r, 50));
        return {got: [...window.got.values()], stolen: [...window.stolen.values()]};)");
      ASSERT_TRUE(o.resolved()) << o;
      EXPECT_EQ(o.value["got"], in_order(60));
      EXPECT_EQ(o.value["stolen"], nlohmann::json::array());
      if (worker_.joinable()) worker_.join();
    }
  }
}

// The extension gives the page nothing to see: the same globals on either road.
TEST_F(PageRoadTest, ThePageSeesTheSameGlobalsOnEitherRoad) {
  std::vector<nlohmann::json> seen;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    const Outcome o = driver_->eval(R"(
      const names = (o) => Object.getOwnPropertyNames(o).sort();
      return [names(window), names(Object.getPrototypeOf(window)), names(window.__testBridge)];)");
    ASSERT_TRUE(o.resolved()) << o;
    seen.push_back(o.value);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

// Messages posted while the view moves on never reach the next document, though its first
// channel has the number of the old one: posts fail from the commit on, and a delivery for the
// old document that arrives after the commit is dropped there (the document's token), where one
// for the new document gets through.
TEST_F(PageRoadTest, MessagesAcrossANavigationNeverReachTheNextDocument) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    start(road);
    const Outcome streaming = driver_->eval(R"(
      window.got = [];
      const channel = new window.__testBridge.Channel((m) => window.got.push(m.n));
      await window.__testBridge.invoke('test.stream', {channel, count: 100000, pause: 1});
      const deadline = Date.now() + 5000;
      while (window.got.length < 50 && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 5));
      return [window.got.length, channel.toJSON().split(':')[1]];)");
    ASSERT_TRUE(streaming.resolved()) << streaming;
    EXPECT_GE(streaming.value[0].get<int>(), 50);
    const std::string old_token = streaming.value[1];
    ASSERT_TRUE(driver_->load("testown://app/next.html"));
    ASSERT_TRUE(qvtest::pump_until([&] { return refused_.load(); }, 5s))
        << "posts went on after the navigation";
    qvtest::pump_for(300ms);
    const Outcome next = driver_->eval(
        "return [window.fresh.id, window.got, "
        "window.fresh.toJSON().split(':')[1]];");
    ASSERT_TRUE(next.resolved()) << next;
    EXPECT_EQ(next.value[0], 1);
    EXPECT_EQ(next.value[1], nlohmann::json::array());
    const std::string new_token = next.value[2];
    ASSERT_NE(new_token, old_token);

    deliver_as(road, driver_->view(), old_token, 1, 0, R"("for the old document")");
    deliver_as(road, driver_->view(), new_token, 1, 0, R"("for this document")");
    const Outcome after = driver_->eval(R"(
      const deadline = Date.now() + 3000;
      while (window.got.length < 1 && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 100));
      return window.got;)");
    ASSERT_TRUE(after.resolved()) << after;
    EXPECT_EQ(after.value, nlohmann::json::array({"for this document"}));
  }
}

// Without the extension the shell sends scripts: when the folder is missing or lacks the module,
// from the start; when the module is there but the web process cannot load it, from the first
// reply that says so, sending those batches again as scripts. Nothing is lost either way.
TEST_F(PageRoadTest, WithoutTheExtensionMessagesGoAsScripts) {
  const fs::path empty = data_.path() / "empty";
  const fs::path broken = data_.path() / "broken";
  fs::create_directories(empty);
  fs::create_directories(broken);
  std::ofstream(broken / QV_PAGE_ROAD_MODULE) << "not a shared object\n";
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case kCases[] = {
      {"no such folder", data_.path() / "missing"},
      {"a folder without the module", empty},
      {"a module that does not load", broken},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start(Road::extension, c.folder);
    const Outcome got = stream(300);
    ASSERT_TRUE(got.resolved()) << got;
    EXPECT_EQ(got.value, in_order(300));
    qvtest::pump_for(200ms);
    const auto n = counts();
    EXPECT_EQ(n.by_socket + n.by_message, 0u);
    EXPECT_GT(n.by_script, 0u);
  }
}

// ---- the program as its own process

// Ends the program (a no-op once it has ended) and waits for it.
struct SubprocessUnref {
  void operator()(GSubprocess* p) const {
    g_subprocess_force_exit(p);
    g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
  }
};

// The program, started from the build tree, finds the extension beside its executable: the web
// process of its window loads it.
TEST(PageRoadProgram, TheProgramsWebProcessLoadsTheExtensionFromBesideIt) {
  const std::string program = qvtest::program_path();
  const char* argv[] = {program.c_str(), nullptr};
  GError* raw = nullptr;
  std::unique_ptr<GSubprocess, SubprocessUnref> child(
      g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDERR_SILENCE, &raw));
  ASSERT_TRUE(child) << raw->message;
  const int pid = std::stoi(g_subprocess_get_identifier(child.get()));
  EXPECT_TRUE(qvtest::pump_until([&] { return any_maps_page_road(pid); }, 20s))
      << "no web process of the program has " << page_road_module();
}

}  // namespace
