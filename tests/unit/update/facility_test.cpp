/*
 * Runs the updater's commands against fakes: an HTTP client that answers from a table, an
 * installer that only records, a channel that collects events and a queue in place of the main
 * loop. A command is started on the test thread, which then runs whatever was posted to the queue
 * until the call is answered. A check hands out a resource id for the update, a download takes it
 * and hands out another for the package, and an install needs both. The last test uses a client
 * that hangs, to see that destroying the facility ends its workers.
 */
#include "update/facility.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include "fake_http.h"
#include "qvtest/fake_app.h"
#include "qvtest/fake_call.h"
#include "shell/tray.h"
#include "support.h"

namespace update {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The endpoint template of SetUp, filled in for the 0.1.4 linux x86_64 build. FakeHttp looks URLs
// up by exact text, so a wrong expansion finds no entry and ends in a transport error instead of a
// release.
constexpr const char* kExpanded = "https://u.example.com/linux/x86_64/0.1.4";
constexpr const char* kPackageUrl = "https://cdn.example.com/q.deb";

// The main loop of the test: tasks posted from workers wait here until the test runs them.
class MainQueue {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs posted tasks on the calling thread until `done` or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // One deadline serves the whole loop. It bounds only the waiting on an empty queue: while
    // tasks are queued the loop goes on past it, and a running task is not interrupted.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, end, [&] { return !tasks_.empty(); })) return false;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock must be gone before the task runs: a task that posts another would otherwise lock
      // the same non-recursive mutex twice, and workers could not post for as long as it takes.
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

using qvtest::FakeApp;
using qvtest::FakeCall;
using qvtest::FakeChannel;

// Records packages and versions instead of installing anything. An attempt is recorded before
// `fail` is looked at, so `installed` also holds attempts that end in an error.
class FakeInstaller : public PlatformInstaller {
 public:
  Result<After> install(const std::filesystem::path& package, std::string_view version) override {
    std::lock_guard lock(mutex);
    // The content is kept rather than the path, because the package file goes away with its handle
    // and the test looks at `installed` later.
    installed.push_back(update_test::read_text(package));
    versions.emplace_back(version);
    if (fail) return base::fail("the update could not be installed: dpkg exited with status 1");
    return After::kRestart;
  }
  std::mutex mutex;
  std::vector<std::string> installed;
  std::vector<std::string> versions;
  bool fail = false;
};

// Sets up a facility for a 0.1.4 deb build whose server offers 0.1.5, with a package signed by a
// key made for the test. Tests get handles through call() and read the effects from `http`,
// `channel`, `installer` and `finished`.
class FacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(dir.path, "k");
    // The package goes to disk first since sign() works on a file. It lies outside the downloads
    // folder, so it does not disturb the checks that this folder is empty.
    write_file(dir.path / "pkg", package);
    http->responses[kExpanded] = {
        200, R"({"version":"0.1.5","platforms":{"linux-x86_64-deb":{"url":")" +
                 std::string(kPackageUrl) + R"(","signature":")" + sign(dir.path / "pkg", key) +
                 R"("}}})"};
    // The 38 bytes are announced in full and delivered in pieces of 6, which makes six whole
    // pieces and one of 2 bytes.
    http->responses[kPackageUrl] = {200, package, package.size(), 6};
    FacilityParts parts;
    parts.config = {{"0.1.4", "linux", "x86_64", "deb"},
                    "https://u.example.com/{{target}}/{{arch}}/{{current_version}}",
                    key.public_base64};
    fs::create_directories(dir.path / "downloads");
    parts.config.temp_parent = dir.path / "downloads";
    parts.http = http;
    parts.installer = installer;
    parts.post = [this](std::function<void()> task) { main.post(std::move(task)); };
    // Only notes what would follow an install, so a test can tell whether this step was reached,
    // and how often, without a restart.
    parts.finish = [this](shell::AppHandle&, PlatformInstaller::After after) {
      finished.push_back(after);
    };
    facility = std::make_unique<shell::Facility>(make_updater_facility(std::move(parts)));
    facility->init(app);
  }

  // Calls a command as the shell would and waits for its answer.
  std::shared_ptr<FakeCall> call(const std::string& name, Json args) {
    auto c = std::make_shared<FakeCall>(name, std::move(args), app, channel);
    for (auto& [n, handler] : facility->commands) {
      if (n == name) {
        // The handler only has to accept the call; the answer may come later through a task in
        // `main`, so the queue is run until then, for at most the default ten seconds of waiting.
        EXPECT_TRUE(handler(*c));
        EXPECT_TRUE(main.run_until([&] { return c->answered(); })) << name << " answered";
        EXPECT_EQ(c->answers, 1);
        EXPECT_EQ(c->thread, std::this_thread::get_id()) << "answered on the main thread";
        return c;
      }
    }
    // An unknown name fails the test and still returns a call, so callers need no null check.
    ADD_FAILURE() << "no command " << name;
    return c;
  }

  TempDir dir;
  KeyPair key;
  std::string package = "!<arch>\ndebian-binary   a tiny package";
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  MainQueue main;
  FakeApp app;
  std::vector<PlatformInstaller::After> finished;
  // Declared last so that it is destroyed first: its callbacks reach `main` and `finished` through
  // `this`, and both must still exist while the facility shuts down.
  std::unique_ptr<shell::Facility> facility;
};

// The names are compared as a list, so their order counts too: GoingAwayStopsAndJoinsWorkers takes
// `updater.check` to be the first command.
TEST_F(FacilityTest, RegistersTheFourCommandsAndResourceClose) {
  std::vector<std::string> names;
  for (const auto& [name, handler] : facility->commands) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"updater.check", "updater.download", "updater.install",
                                             "resources.close", "updater.download_and_install"}));
}

TEST_F(FacilityTest, ClosingHandlesDropsThemAndTheirPackage) {
  auto check = call("updater.check", Json::object());
  ASSERT_TRUE(check->ok()) << check->value();
  auto download = call("updater.download", {{"rid", check->value()["rid"]}});
  ASSERT_TRUE(download->ok()) << download->value();
  ASSERT_FALSE(fs::is_empty(dir.path / "downloads")) << "the package lies in its folder";

  auto closed = call("resources.close", {{"rid", download->value()}});
  ASSERT_TRUE(closed->ok()) << closed->value();
  EXPECT_TRUE(closed->value().is_null());
  EXPECT_TRUE(fs::is_empty(dir.path / "downloads")) << "the package went with its handle";
  // The update's own id is still open here, so the error has to name the id of the closed package.
  auto install = call("updater.install",
                      {{"updateRid", check->value()["rid"]}, {"bytesRid", download->value()}});
  ASSERT_FALSE(install->ok());
  EXPECT_EQ(install->value(), "resource id " + download->value().dump() + " is invalid");

  // Closing an id that is already gone counts as success, while downloading with it is an error.
  // What close does refuse is a value that cannot be an id, such as a text.
  ASSERT_TRUE(call("resources.close", {{"rid", check->value()["rid"]}})->ok());
  auto again = call("updater.download", {{"rid", check->value()["rid"]}});
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->value(), "resource id " + check->value()["rid"].dump() + " is invalid");
  EXPECT_TRUE(call("resources.close", {{"rid", check->value()["rid"]}})->ok()) << "closing twice";

  auto bad = call("resources.close", {{"rid", "x"}});
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->value(),
            "invalid args `rid` for command `resources.close`: expected a resource id");
}

// The page's time-out means the same on every platform: 0 and none leave the updater's default
// bound, anything from 1 ms to a day replaces it.
TEST_F(FacilityTest, TimeoutsReachTheRequestInOneMeaning) {
  struct Case {
    const char* name;
    Json args;
    std::chrono::milliseconds check;
  };
  const Case kCases[] = {
      {"absent", Json::object(), kDefaultCheckTimeout},
      {"null", {{"timeout", nullptr}}, kDefaultCheckTimeout},
      {"zero", {{"timeout", 0}}, kDefaultCheckTimeout},
      {"one", {{"timeout", 1}}, 1ms},
      {"a day", {{"timeout", 86400000}}, 86400000ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http->requests.clear();
    auto check = call("updater.check", c.args);
    ASSERT_TRUE(check->ok()) << check->value();
    ASSERT_EQ(http->requests.size(), 1u);
    EXPECT_EQ(http->requests[0].timeout, c.check);
  }
  auto check = call("updater.check", Json::object());
  ASSERT_TRUE(check->ok()) << check->value();
  // Drops the check's request so that entries 0 and 1 are the two downloads. Both use the same id,
  // so a download does not use up the update's handle.
  http->requests.clear();
  ASSERT_TRUE(call("updater.download", {{"rid", check->value()["rid"]}, {"timeout", 0}})->ok());
  ASSERT_TRUE(call("updater.download", {{"rid", check->value()["rid"]}, {"timeout", 5}})->ok());
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(http->requests[0].timeout, kDefaultDownloadTimeout);
  EXPECT_EQ(http->requests[1].timeout, 5ms);
}

TEST_F(FacilityTest, CheckDownloadInstall) {
  auto check = call("updater.check", {{"headers", {{"X-A", "1"}}}, {"timeout", 3000}});
  ASSERT_TRUE(check->ok()) << check->value();
  EXPECT_EQ(check->value()["version"], "0.1.5");
  EXPECT_EQ(http->requests[0].timeout, 3000ms);
  const auto rid = check->value()["rid"];

  auto download = call("updater.download", {{"rid", rid}, {"onEvent", "channel:1"}});
  ASSERT_TRUE(download->ok()) << download->value();
  ASSERT_TRUE(download->value().is_number_integer());
  EXPECT_EQ(channel->posts().front(), R"({"event":"Started","data":{"contentLength":)" +
                                          std::to_string(package.size()) + "}}");
  EXPECT_EQ(channel->posts().back(), R"({"event":"Finished"})");
  // One event for each piece plus Started and Finished. The division rounds up: (38 + 5) / 6 is 7,
  // so 9 events are expected.
  EXPECT_EQ(channel->posts().size(), 2 + (package.size() + 5) / 6);
  EXPECT_TRUE(finished.empty());

  auto install = call("updater.install", {{"updateRid", rid}, {"bytesRid", download->value()}});
  ASSERT_TRUE(install->ok()) << install->value();
  EXPECT_TRUE(install->value().is_null());
  EXPECT_EQ(installer->installed, (std::vector<std::string>{package}));
  EXPECT_EQ(finished, (std::vector{PlatformInstaller::After::kRestart}));
}

TEST_F(FacilityTest, DownloadAndInstall) {
  auto check = call("updater.check", Json::object());
  ASSERT_TRUE(check->ok());
  // This command needs just the update's id: the package is not handed out as a resource, and the
  // answer is null as for a separate install.
  auto both = call("updater.download_and_install",
                   {{"rid", check->value()["rid"]}, {"onEvent", "channel:1"}});
  ASSERT_TRUE(both->ok()) << both->value();
  EXPECT_TRUE(both->value().is_null());
  EXPECT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(channel->posts().back(), R"({"event":"Finished"})");
  EXPECT_EQ(finished.size(), 1u);
}

TEST_F(FacilityTest, FailedInstallKeepsTheHelperRunning) {
  installer->fail = true;
  auto check = call("updater.check", Json::object());
  // Without `onEvent` the command has to work with no channel. The installer's text must come back
  // unchanged, and after a failure the finishing step must not run.
  auto both = call("updater.download_and_install", {{"rid", check->value()["rid"]}});
  ASSERT_FALSE(both->ok());
  EXPECT_EQ(both->value(), "the update could not be installed: dpkg exited with status 1");
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(app.restarts, 0);
}

std::string kBadTimeout(std::string_view command) {
  return "invalid args `timeout` for command `" + std::string(command) +
         "`: expected a whole number of milliseconds from 0 to 86400000";
}

TEST_F(FacilityTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  // No handle is open in this test, yet rows with `rid` 1 and a bad time-out expect the time-out
  // error: arguments are checked before ids are looked up. A well-formed id such as 42 fails in
  // the lookup, while -3 or "1" is refused as an argument. The large numbers guard against
  // conversions: 18446744073709551615 would turn into -1 as a signed 64-bit value.
  const Case kCases[] = {
      {"updater.check", {{"timeout", -1}}, kBadTimeout("updater.check")},
      {"updater.check", {{"timeout", "5s"}}, kBadTimeout("updater.check")},
      {"updater.check", {{"timeout", 2.5}}, kBadTimeout("updater.check")},
      {"updater.check", {{"timeout", 86400001}}, kBadTimeout("updater.check")},
      {"updater.check", {{"timeout", 9007199254740991ll}}, kBadTimeout("updater.check")},
      {"updater.check", {{"timeout", 18446744073709551615ull}}, kBadTimeout("updater.check")},
      {"updater.check",
       {{"timeout", std::numeric_limits<std::int64_t>::min()}},
       kBadTimeout("updater.check")},
      {"updater.download", {{"rid", 1}, {"timeout", -1}}, kBadTimeout("updater.download")},
      {"updater.download_and_install",
       {{"rid", 1}, {"timeout", 18446744073709551615ull}},
       kBadTimeout("updater.download_and_install")},
      {"updater.check",
       {{"headers", "X-A: 1"}},
       "invalid args `headers` for command `updater.check`: expected an object or an array of "
       "pairs"},
      {"updater.check",
       {{"headers", {{"X-A", "1\r\nHost: evil"}}}},
       "invalid args `headers` for command `updater.check`: invalid value for header `X-A`"},
      {"updater.check",
       {{"headers", {{"Bad Name", "1"}}}},
       "invalid args `headers` for command `updater.check`: invalid header name `Bad Name`"},
      {"updater.check",
       {{"headers", {{"X-A", 1}}}},
       "invalid args `headers` for command `updater.check`: header values must be strings"},
      {"updater.check",
       {{"allowDowngrades", "yes"}},
       "invalid args `allowDowngrades` for command `updater.check`: expected a boolean"},
      {"updater.check",
       {{"proxy", 5}},
       "invalid args `proxy` for command `updater.check`: expected a string"},
      {"updater.check",
       {{"target", false}},
       "invalid args `target` for command `updater.check`: expected a string"},
      {"updater.download", Json::object(),
       "invalid args `rid` for command `updater.download`: missing"},
      {"updater.download",
       {{"rid", "1"}},
       "invalid args `rid` for command `updater.download`: expected a resource id"},
      {"updater.download",
       {{"rid", 1}, {"onEvent", "nope"}},
       "invalid args `onEvent` for command `updater.download`: not a channel handle: \"nope\""},
      {"updater.download", {{"rid", 42}}, "resource id 42 is invalid"},
      {"updater.install",
       {{"updateRid", 1}},
       "invalid args `bytesRid` for command `updater.install`: missing"},
      {"updater.install", {{"updateRid", 8}, {"bytesRid", 9}}, "resource id 8 is invalid"},
      {"updater.download_and_install",
       {{"rid", -3}},
       "invalid args `rid` for command `updater.download_and_install`: expected a resource id"},
  };
  for (const auto& c : kCases) {
    // The parentheses build a std::string first; two plain C strings cannot be joined with +.
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r->ok());
    EXPECT_EQ(r->value(), c.want);
  }
  EXPECT_TRUE(installer->installed.empty());
  EXPECT_TRUE(finished.empty());
}

// A client that hangs until told to stop.
class HangingHttp : public HttpClient {
 public:
  std::expected<long, HttpError> get(const HttpRequest&, HttpSink&, std::stop_token stop) override {
    // Set before the wait, so the test knows that a worker is inside the request when it destroys
    // the facility.
    entered = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(2ms);
    return std::unexpected(HttpError{HttpError::Kind::kCancelled, "cancelled"});
  }
  std::atomic<bool> entered{false};
};

TEST(FacilityLifetime, GoingAwayStopsAndJoinsWorkers) {
  auto http = std::make_shared<HangingHttp>();
  MainQueue main;
  FakeApp app;
  FacilityParts parts;
  parts.config = {{"0.1.4", "linux", "x86_64", "deb"}, "https://u.example.com/", ""};
  parts.http = http;
  parts.installer = std::make_shared<FakeInstaller>();
  parts.post = [&](std::function<void()> task) { main.post(std::move(task)); };
  auto facility = std::make_unique<shell::Facility>(make_updater_facility(std::move(parts)));
  facility->init(app);
  auto c = std::make_shared<FakeCall>("updater.check", Json::object(), app);
  ASSERT_TRUE(facility->commands[0].second(*c));
  while (!http->entered) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  facility.reset();  // must not wait for the hanging request
  // The client returns only after a stop request. If the destructor waited for the worker without
  // asking it to stop, the test would never get here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The worker's answer (cancelled) may have been posted; running it now finds no facility.
  main.run_until([] { return false; }, 50ms);
  EXPECT_FALSE(c->answered());
}

}  // namespace
}  // namespace update
