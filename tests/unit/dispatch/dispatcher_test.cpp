/*
 * Sends named calls through the Dispatcher to a fake application and a fake audio backend, then
 * checks the one answer each call gets. For a known command the arguments are decoded in a fixed
 * order, and the first that fails rejects the call with a text naming the argument and the
 * command; the body then never runs, which the tests confirm from the backend's records or the
 * tray icon. Unknown names are left unanswered. The running capture lives in the application's
 * registered CaptureState, so start and stop work across separate Dispatcher objects.
 */
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "qvtest/fake_app.h"
#include "qvtest/fake_backend.h"
#include "qvtest/fake_call.h"
#include "tray.h"

namespace quorvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using qvtest::FakeApp;
using qvtest::FakeBackend;
using qvtest::FakeCall;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.targets = {{"sink-a", "Speakers", true}, {"sink-b", "Headset", false}};
    backend_.levels = {{"sink-a", 0.1f}, {"sink-b", 0.0f}};
    app_.states.manage(std::make_shared<CaptureState>(backend_));
    // The tray tests read this icon's options, so a failed build ends the test here.
    ASSERT_TRUE(app_.tray().build_icon({.id = kTrayIconId}));
  }
  void TearDown() override {
    // A test may end with a tap still running; it is stopped while the backend and the application
    // still exist. The result is dropped because there may be nothing to stop.
    if (auto* state = app_.states.get<CaptureState>()) (void)stop_remote_tap(*state);
    EXPECT_TRUE(app_.exit_codes.empty()) << "no command may end the application";
    EXPECT_EQ(app_.restarts, 0) << "no command may restart the application";
  }

  // Runs one call; `args` is JSON text, or nullopt for a bytes body.
  FakeCall call(std::string name, std::optional<std::string> args) {
    // A missing text stands for a bytes body, which differs from an empty object: commands that
    // read a key refuse the first and may accept the second.
    FakeCall c(std::move(name), args ? std::optional(json::parse(*args)) : std::nullopt, app_);
    // A new Dispatcher for each call shows that nothing has to be remembered in it between calls.
    taken_ = Dispatcher(backend_)(c);
    return c;
  }
  // Returns the text of the rejection after checking that the call was taken and answered exactly
  // once. A call that was resolved instead gives a placeholder, so the caller's comparison fails
  // with a readable text rather than by reading an empty optional.
  std::string rejection(std::string name, std::optional<std::string> args) {
    const FakeCall c = call(std::move(name), std::move(args));
    EXPECT_TRUE(taken_);
    EXPECT_EQ(c.answers, 1);
    EXPECT_FALSE(c.resolved.has_value()) << c.resolved->dump();
    if (!c.rejected) return "(resolved)";
    EXPECT_TRUE(c.rejected->is_string());
    return c.rejected->is_string() ? c.rejected->get<std::string>() : c.rejected->dump();
  }
  // The counterpart of rejection. A command without a result resolves with JSON null, which is a
  // value and so stays distinct from the placeholder for no resolution.
  json resolution(std::string name, std::optional<std::string> args) {
    const FakeCall c = call(std::move(name), std::move(args));
    EXPECT_TRUE(taken_);
    EXPECT_EQ(c.answers, 1);
    EXPECT_FALSE(c.rejected.has_value()) << c.rejected->dump();
    return c.resolved.value_or(json("(rejected)"));
  }
  // Needs the CaptureState registered in SetUp; the pointer is not checked.
  bool running() { return app_.states.get<CaptureState>()->running(); }

  // Declared before app_ and so destroyed after it: the capture state held there was built on this
  // backend.
  FakeBackend backend_;
  FakeApp app_;
  bool taken_ = false;
};

// ---- probe_tap_levels: durMs ----

TEST_F(DispatcherTest, ProbeAcceptsMissingNullAndUnsignedDurations) {
  struct Case {
    const char* args;
    std::chrono::milliseconds length;  // after the probe's own clamping
  };
  // A missing key and null both give the default of 1000 ms. Other values are clamped to 100
  // through 5000 ms, so 0 becomes 100 and 99999 becomes 5000. The largest unsigned 64-bit number
  // must also end at 5000 instead of wrapping round.
  const Case kCases[] = {
      {"{}", 1000ms},
      {R"({"durMs":null})", 1000ms},
      {R"({"durMs":250})", 250ms},
      {R"({"durMs":250,"extra":"ignored","targetId":7})", 250ms},
      {R"({"durMs":0})", 100ms},
      {R"({"durMs":-0})", 100ms},
      {R"({"durMs":99999})", 5000ms},
      {R"({"durMs":18446744073709551615})", 5000ms},
      {"[]", 1000ms},  // no object: no key
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    // Without this the lengths of earlier cases would still be listed and the comparison with a
    // single length would fail.
    backend_.forget_calls();
    EXPECT_EQ(resolution("probe_tap_levels", c.args),
              json::parse(R"([{"id":"sink-a","peak":0.1},{"id":"sink-b","peak":0.0}])"));
    EXPECT_EQ(backend_.probe_lengths(), std::vector{c.length});
  }
}

TEST_F(DispatcherTest, ProbeRefusesOtherDurationsWithTheReadersReason) {
  const std::string prefix = "invalid args `durMs` for command `probe_tap_levels`: ";
  struct Case {
    std::optional<std::string> args;
    std::string reason;
  };
  // The way the number is written decides, not its value: 250.0 and 1e3 are whole but count as
  // floating point and are refused. One above the largest unsigned 64-bit number is read as
  // floating point too, hence the reason given for it.
  const Case kCases[] = {
      {R"({"durMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"durMs":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"durMs":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"durMs":250.0})", "invalid type: floating point `250.0`, expected u64"},
      {R"({"durMs":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"durMs":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"durMs":"1000"})", "invalid type: string \"1000\", expected u64"},
      {R"({"durMs":"a\"b"})", "invalid type: string \"a\\\"b\", expected u64"},
      {R"({"durMs":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"durMs":[250]})", "invalid type: sequence, expected u64"},
      {R"({"durMs":{"ms":250}})", "invalid type: map, expected u64"},
      {std::nullopt,
       "command probe_tap_levels expected a value for key durMs but the IPC call used a bytes "
       "payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.value_or("(bytes)"));
    EXPECT_EQ(rejection("probe_tap_levels", c.args), prefix + c.reason);
  }
  EXPECT_TRUE(backend_.probe_lengths().empty());  // the body never ran
}

// ---- set_tray_state: product, status ----

TEST_F(DispatcherTest, TrayStateDecodesProductThenStatus) {
  struct Case {
    std::optional<std::string> args;
    std::string want;
  };
  // Product is decoded before status, so an empty object is refused for product although both are
  // missing. Null is a value of the wrong type here, not a missing key as it is for durMs.
  const Case kCases[] = {
      {R"({"product":"halvory"})",
       "invalid args `status` for command `set_tray_state`: command set_tray_state missing "
       "required key status"},
      {"{}",
       "invalid args `product` for command `set_tray_state`: command set_tray_state missing "
       "required key product"},
      {R"({"status":"recording"})",
       "invalid args `product` for command `set_tray_state`: command set_tray_state missing "
       "required key product"},
      {R"({"product":5,"status":"idle"})",
       "invalid args `product` for command `set_tray_state`: invalid type: integer `5`, expected "
       "a string"},
      {R"({"product":null,"status":"idle"})",
       "invalid args `product` for command `set_tray_state`: invalid type: null, expected a "
       "string"},
      {R"({"product":"quorvane","status":null})",
       "invalid args `status` for command `set_tray_state`: invalid type: null, expected a "
       "string"},
      {R"({"product":"quorvane","status":["recording"]})",
       "invalid args `status` for command `set_tray_state`: invalid type: sequence, expected a "
       "string"},
      {R"({"product":"quorvane","status":1.5})",
       "invalid args `status` for command `set_tray_state`: invalid type: floating point `1.5`, "
       "expected a string"},
      {std::nullopt,
       "invalid args `product` for command `set_tray_state`: command set_tray_state expected a "
       "value for key product but the IPC call used a bytes payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.value_or("(bytes)"));
    EXPECT_EQ(rejection("set_tray_state", c.args), c.want);
  }
  // The icon starts without a tooltip and a successful call sets one, so an empty tooltip shows
  // that no refused call got through.
  EXPECT_TRUE(app_.own_tray.icon->options.tooltip.empty());  // the body never ran
}

TEST_F(DispatcherTest, TrayStateRunsTheBody) {
  EXPECT_EQ(resolution("set_tray_state", R"({"product":"halvory","status":"recording","x":1})"),
            json(nullptr));
  EXPECT_EQ(app_.own_tray.icon->options.tooltip,
            tray_tooltip(TrayProduct::Halvory, TrayStatus::Recording));
  EXPECT_TRUE(app_.own_tray.icon->options.icon.valid());
  // Unknown words fall back to the defaults rather than failing.
  EXPECT_EQ(resolution("set_tray_state", R"({"product":"Halvory","status":"busy"})"),
            json(nullptr));
  // The words are matched with their case: Halvory with a capital is unknown and gives Quorvane,
  // and busy gives Idle. The tooltip set by the first call must be replaced.
  EXPECT_EQ(app_.own_tray.icon->options.tooltip,
            tray_tooltip(TrayProduct::Quorvane, TrayStatus::Idle));
}

// ---- start_remote_tap / stop_remote_tap ----

TEST_F(DispatcherTest, StartDecodesTargetThenChannel) {
  const std::string prefix = "invalid args `onFrames` for command `start_remote_tap`: ";
  struct Case {
    std::optional<std::string> args;
    std::string want;
  };
  // The target is optional, so a missing or null targetId passes and the refusal names onFrames. A
  // targetId of another type is refused first, even when onFrames is missing as well.
  const Case kCases[] = {
      {"{}", prefix + "command start_remote_tap missing required key onFrames"},
      {R"({"targetId":null})", prefix + "command start_remote_tap missing required key onFrames"},
      {R"({"targetId":"sink-a"})",
       prefix + "command start_remote_tap missing required key onFrames"},
      {R"({"onFrames":null})", prefix + "not a channel handle: null"},
      {R"({"onFrames":"frames"})", prefix + "not a channel handle: \"frames\""},
      {R"({"onFrames":42})", prefix + "not a channel handle: 42"},
      {R"({"targetId":5,"onFrames":"channel:1"})",
       "invalid args `targetId` for command `start_remote_tap`: invalid type: integer `5`, "
       "expected a string"},
      {R"({"targetId":{}})",
       "invalid args `targetId` for command `start_remote_tap`: invalid type: map, expected a "
       "string"},
      {std::nullopt,
       "invalid args `targetId` for command `start_remote_tap`: command start_remote_tap "
       "expected a value for key targetId but the IPC call used a bytes payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.value_or("(bytes)"));
    EXPECT_EQ(rejection("start_remote_tap", c.args), c.want);
    EXPECT_FALSE(running());
  }
  EXPECT_TRUE(backend_.opened().empty());  // no capture was started
}

TEST_F(DispatcherTest, StartAndStopRunTheTap) {
  EXPECT_EQ(resolution("start_remote_tap", R"({"targetId":null,"onFrames":"channel:1"})"),
            json(nullptr));
  EXPECT_TRUE(running());
  // The tap started by the first call is still running, though that call has long been answered.
  EXPECT_EQ(rejection("start_remote_tap", R"({"targetId":"sink-b","onFrames":"channel:2"})"),
            "remote capture already running");
  EXPECT_EQ(resolution("stop_remote_tap", std::nullopt), json(nullptr));  // bytes: reads nothing
  EXPECT_FALSE(running());
  EXPECT_EQ(resolution("stop_remote_tap", "{}"), json(nullptr));  // nothing runs: still fine

  EXPECT_EQ(resolution("start_remote_tap", R"({"targetId":"sink-b","onFrames":"channel:3","x":0})"),
            json(nullptr));
  EXPECT_EQ(resolution("stop_remote_tap", R"({"anything":1})"), json(nullptr));
  // The refused second start also asked for sink-b; had it reached the backend, there would be
  // three entries. A null target arrives as no target at all.
  EXPECT_EQ(backend_.opened(), (std::vector<std::optional<std::string>>{std::nullopt, "sink-b"}));
}

TEST_F(DispatcherTest, StartPassesTheCaptureErrorUnchanged) {
  backend_.fail_text = "IAudioClient::Initialize failed: gone (0x88890004)";
  // A failure of the body itself is passed on as it is, without the prefix that argument errors
  // get.
  EXPECT_EQ(rejection("start_remote_tap", R"({"onFrames":"channel:1"})"),
            "IAudioClient::Initialize failed: gone (0x88890004)");
  EXPECT_FALSE(running());
}

TEST_F(DispatcherTest, CaptureStateIsDecodedFirst) {
  FakeApp bare;  // nothing registered
  for (const char* name : {"start_remote_tap", "stop_remote_tap"}) {
    SCOPED_TRACE(name);
    // For start_remote_tap a bytes body would be refused on its own for targetId. Getting the
    // error about the state instead proves that the state is looked up before any argument.
    FakeCall c(name, std::nullopt, bare);
    EXPECT_TRUE(Dispatcher(backend_)(c));
    ASSERT_TRUE(c.rejected.has_value());
    EXPECT_EQ(c.rejected->get<std::string>(),
              "invalid args `state` for command `" + std::string(name) +
                  "`: the capture state is not registered with the application");
    EXPECT_EQ(c.channel_decodes, 0);
  }
}

// ---- list_tap_targets and the results ----

TEST_F(DispatcherTest, ListReadsNothingFromThePage) {
  const json want = json::parse(R"([{"id":"sink-a","name":"Speakers","is_default":true},
                                    {"id":"sink-b","name":"Headset","is_default":false}])");
  EXPECT_EQ(resolution("list_tap_targets", "{}"), want);
  EXPECT_EQ(resolution("list_tap_targets", std::nullopt), want);
  // Even a durMs that the probe would refuse does no harm, since this command reads no arguments.
  EXPECT_EQ(resolution("list_tap_targets", R"({"durMs":"x"})"), want);
  EXPECT_EQ(backend_.list_calls, 3);
  // Comparing parsed JSON ignores the order of keys, so the order the page receives is checked on
  // the text.
  EXPECT_EQ(call("list_tap_targets", "{}").resolved_text,
            R"([{"id":"sink-a","name":"Speakers","is_default":true},)"
            R"({"id":"sink-b","name":"Headset","is_default":false}])");
  backend_.targets.clear();
  // No targets must give an empty array, not null.
  EXPECT_EQ(resolution("list_tap_targets", "{}"), json::array());
}

TEST(DispatcherResults, KeepKeyOrderAndShortFloats) {
  EXPECT_EQ(targets_json({{"a", "Speakers", true}}).dump(),
            R"([{"id":"a","name":"Speakers","is_default":true}])");
  // A peak is written with the shortest digits that identify the float. Widened to double, 0.1f
  // would print as 0.10000000149011612.
  EXPECT_EQ(levels_json({{"a", 0.1f}, {"b", 1.0f}, {"c", 0.0f}, {"d", 0.73456f}}).dump(),
            R"([{"id":"a","peak":0.1},{"id":"b","peak":1.0},{"id":"c","peak":0.0},)"
            R"({"id":"d","peak":0.73456}])");
  EXPECT_EQ(targets_json({}).dump(), "[]");
}

TEST_F(DispatcherTest, LeavesOtherNamesToTheShell) {
  // Near misses are included on purpose: a missing letter, another case and a trailing space must
  // not match.
  for (const char* name : {"", "list_tap_target", "LIST_TAP_TARGETS", "list_tap_targets ",
                           "app.version", "window.title", "unknown"}) {
    SCOPED_TRACE(name);
    FakeCall c(name, json::object(), app_);
    // Returning false without answering leaves the call open for whoever is asked next; an answer
    // here would use up the only one it gets.
    EXPECT_FALSE(Dispatcher(backend_)(c));
    EXPECT_EQ(c.answers, 0);
  }
  EXPECT_EQ(backend_.list_calls, 0);
}

}  // namespace
}  // namespace quorvane
