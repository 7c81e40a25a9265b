// Channels and calls answered later, in a shell application assembled here with commands of the
// test's own, against the real web view.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "test_app_config.h"

namespace {

using qvtest::AppDriver;
using qvtest::Outcome;
using namespace std::chrono_literals;

constexpr const char* kPage = "<!doctype html><title>first</title>first page";
constexpr const char* kOtherPage = "<!doctype html><title>second</title>second page";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.handler(qvtest::keep_channel(kept_));
    // test.stream: posts `count` messages {"n": i} on `channel` from a thread of its own.
    builder.handler([this](shell::Invocation& call) {
      if (call.name() != "test.stream") return false;
      auto channel = call.channel((*call.args())["channel"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      const int count = (*call.args())["count"].get<int>();
      worker_ = std::jthread([channel = *channel, count] {
        for (int i = 0; i < count; ++i) {
          if (!channel->post(nlohmann::json{{"n", i}}.dump())) return;
        }
      });
      call.resolve(nullptr);
      return true;
    });
    // test.later: answered from another thread, after the handler has returned.
    builder.handler([this](shell::Invocation& call) {
      if (call.name() != "test.later") return false;
      auto target = call.share();
      const bool fail = (*call.args()).value("fail", false);
      worker_ = std::jthread([target, fail] {
        std::this_thread::sleep_for(50ms);
        if (fail) {
          target->reject("later, no");
        } else {
          target->resolve(nlohmann::json{{"later", true}});
        }
      });
      return true;
    });
    // test.ordered: a record whose keys are not in alphabetical order.
    builder.handler([](shell::Invocation& call) {
      if (call.name() != "test.ordered") return false;
      nlohmann::ordered_json record;
      record["id"] = "a";
      record["name"] = "b";
      record["is_default"] = true;
      call.resolve_ordered(nlohmann::ordered_json::array({record}));
      return true;
    });
    // test.hold: never answered by the handler; the test answers it when it wants.
    builder.handler([this](shell::Invocation& call) {
      if (call.name() != "test.hold") return false;
      held_ = call.share();
      return true;
    });

    shell::Config config = qvtest::test_app_config(
        data_.path(), [](std::string_view path) -> std::optional<shell::Asset> {
          if (path == "/other.html") return shell::Asset{kOtherPage, "text/html"};
          return shell::Asset{kPage, "text/html"};
        });
    auto driver = AppDriver::custom(std::move(builder), std::move(config));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_loaded());
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
    kept_.reset();
    driver_.reset();
  }

  qvtest::TempDir data_;
  std::unique_ptr<AppDriver> driver_;
  shell::ChannelPtr kept_;
  shell::InvocationPtr held_;
  std::jthread worker_;
};

// Many messages posted from another thread reach onmessage complete and in order.
// The bridge goes by the configured names only: its global, the alias and the channel's tag.
TEST_F(ChannelTest, PageSeesTheConfiguredNames) {
  const Outcome o = driver_->eval(R"(
    const c = new window.testAlias.Channel();
    return [typeof window.__testBridge.invoke, typeof window.testAlias.invoke,
            window.testAlias.Channel === window.__testBridge.Channel,
            JSON.stringify(c).startsWith('"__TEST_CHANNEL__:'),
            Object.getOwnPropertyNames(window).filter((n) => /quorvane|shell/i.test(n)),
            await window.testAlias.invoke('app.version')];)");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, nlohmann::json::parse(R"(["function","function",true,true,[],"1.2.3"])"));
}

TEST_F(ChannelTest, MessagesArriveInOrder) {
  const Outcome o = driver_->eval(R"(
    const got = [];
    const channel = new window.__testBridge.Channel();
    const done = new Promise((resolve) => {
      channel.onmessage = (m) => { got.push(m.n); if (got.length === 500) resolve(); };
    });
    await window.__testBridge.invoke('test.stream', {channel, count: 500});
    await done;
    return got;)");
  ASSERT_TRUE(o.resolved()) << o;
  ASSERT_EQ(o.value.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(o.value[i], i) << "at " << i;
}

// The page puts messages back in order by their index, whatever order they come in.
TEST_F(ChannelTest, PageReordersByIndex) {
  const Outcome o = driver_->eval(R"(
    const got = [];
    const channel = new window.__testBridge.Channel((m) => got.push(m));
    const [, token, id] = JSON.stringify(channel).slice(1, -1).split(':');
    const deliver = window.__testBridge.__deliver;
    deliver(token, [[Number(id), 2, 'c'], [Number(id), 0, 'a']]);
    deliver(token, [[Number(id), 1, 'b'], [Number(id), 1, 'b again']]);
    deliver('someotherdocument', [[Number(id), 3, 'not for this document']]);
    return got;)");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, (nlohmann::json{"a", "b", "c"}));
}

// A channel belongs to the document that made it: after the view has moved on, posting fails and
// the next page (whose first channel has the same number) receives nothing.
TEST_F(ChannelTest, PostAfterNavigationFails) {
  const Outcome kept = driver_->eval(R"(
    window.got = [];
    const channel = new window.__testBridge.Channel((m) => window.got.push(m));
    await window.__testBridge.invoke('test.keep', {channel});
    return 1;)");
  ASSERT_TRUE(kept.resolved()) << kept;
  ASSERT_TRUE(kept_);
  ASSERT_TRUE(kept_->post(R"({"before":1})"));
  const Outcome first = driver_->eval(R"(
    const deadline = Date.now() + 5000;
    while (window.got.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    return window.got;)");
  ASSERT_TRUE(first.resolved()) << first;
  EXPECT_EQ(first.value, (nlohmann::json::array({{{"before", 1}}})));

  ASSERT_TRUE(driver_->load("testown://app/other.html"));
  const Outcome fresh = driver_->eval(R"(
    window.got = [];
    window.fresh = new window.__testBridge.Channel((m) => window.got.push(m));
    return window.fresh.toJSON();)");
  ASSERT_TRUE(fresh.resolved()) << fresh;
  EXPECT_TRUE(fresh.value.get<std::string>().ends_with(":1")) << fresh;

  EXPECT_FALSE(kept_->post(R"({"after":1})"));
  qvtest::pump_for(300ms);
  const Outcome none = driver_->eval("return window.got;");
  ASSERT_TRUE(none.resolved()) << none;
  EXPECT_EQ(none.value, nlohmann::json::array());
}

// A value that is not a channel of the calling page is refused with a reason; so is a post that
// is not JSON (it would otherwise be run as script).
TEST_F(ChannelTest, BadChannelValuesAndPosts) {
  struct Case {
    const char* args;
    const char* want;
  };
  const Case kCases[] = {
      {"{channel: 5}", "expected a Channel created by this page, found 5"},
      {"{channel: 'x'}", "expected a Channel created by this page, found \"x\""},
      {"{}", "expected a Channel created by this page, found null"},
      {"{channel: '__TEST_CHANNEL__:ABC:1'}",
       "expected a Channel created by this page, found \"__TEST_CHANNEL__:ABC:1\""},
      {"{channel: '__TEST_CHANNEL__:abc:0'}",
       "expected a Channel created by this page, found \"__TEST_CHANNEL__:abc:0\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome o = driver_->eval(
        std::string("return await window.__testBridge.invoke('test.keep', ") + c.args + ");");
    ASSERT_TRUE(o.rejected()) << o;
    EXPECT_EQ(o.value, c.want);
  }

  const Outcome kept = driver_->eval(R"(
    window.got = [];
    const channel = new window.__testBridge.Channel((m) => window.got.push(m));
    await window.__testBridge.invoke('test.keep', {channel});
    return 1;)");
  ASSERT_TRUE(kept.resolved()) << kept;
  EXPECT_FALSE(kept_->post("1); window.got.push('injected'"));
  EXPECT_FALSE(kept_->post(""));
  EXPECT_TRUE(kept_->post("\"ok\""));
  const Outcome got = driver_->eval(R"(
    const deadline = Date.now() + 5000;
    while (window.got.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 100));
    return window.got;)");
  ASSERT_TRUE(got.resolved()) << got;
  EXPECT_EQ(got.value, nlohmann::json::array({"ok"}));
}

// A call may be answered from another thread after its handler returned.
TEST_F(ChannelTest, AnsweredLaterFromAnotherThread) {
  const Outcome yes = driver_->eval("return await window.__testBridge.invoke('test.later', {});");
  ASSERT_TRUE(yes.resolved()) << yes;
  EXPECT_EQ(yes.value, (nlohmann::json{{"later", true}}));
  worker_.join();
  const Outcome no =
      driver_->eval("return await window.__testBridge.invoke('test.later', {fail: true});");
  ASSERT_TRUE(no.rejected()) << no;
  EXPECT_EQ(no.value, "later, no");
}

// A call still open when its page goes away is ended then; answering it afterwards does nothing
// (and reaches no other page).
TEST_F(ChannelTest, OpenCallEndsWithItsPage) {
  const Outcome started = driver_->eval(R"(
    window.answer = 'none';
    window.__testBridge.invoke('test.hold', {}).then(
        (v) => { window.answer = 'resolved'; }, (e) => { window.answer = 'rejected: ' + e; });
    return 1;)");
  ASSERT_TRUE(started.resolved()) << started;
  ASSERT_TRUE(qvtest::pump_until([&] { return held_ != nullptr; }));
  ASSERT_TRUE(driver_->load("testown://app/other.html"));
  held_->resolve("too late");
  qvtest::pump_for(200ms);
  const Outcome o =
      driver_->eval("return window.answer === undefined ? 'fresh page' : 'old state';");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, "fresh page");
  const Outcome still = driver_->eval("return await window.__testBridge.invoke('test.later', {});");
  EXPECT_TRUE(still.resolved()) << still;
}

// Names no handler takes are answered "not found" once the policy let them through; a call whose
// body is not a JSON object is refused before any handler sees it.
TEST_F(ChannelTest, UnknownNamesAndBadBodies) {
  const Outcome o = driver_->eval("return await window.__testBridge.invoke('test.none', {});");
  ASSERT_TRUE(o.rejected()) << o;
  EXPECT_EQ(o.value, "Command test.none not found");
  const Outcome dotted = driver_->eval("return await window.__testBridge.invoke('app.version');");
  ASSERT_TRUE(dotted.resolved()) << dotted;
  EXPECT_EQ(dotted.value, "1.2.3");
  const Outcome array = driver_->eval(R"(
    const r = await fetch('ipc://localhost/test.keep?args=' + encodeURIComponent('[1]'),
                          {method: 'POST'});
    return [r.status, await r.json()];)");
  ASSERT_TRUE(array.resolved()) << array;
  EXPECT_EQ(array.value,
            (nlohmann::json{400,
                            "invalid args for command `test.keep`: the arguments must be a "
                            "JSON object, found array"}));
  EXPECT_EQ(kept_, nullptr);
}

// An answer can keep the order of its keys as written.
TEST_F(ChannelTest, OrderedAnswerKeepsKeyOrder) {
  const Outcome o = driver_->eval(
      "const v = await window.__testBridge.invoke('test.ordered', {});"
      "return Object.keys(v[0]).join(',');");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, "id,name,is_default");
}

}  // namespace
