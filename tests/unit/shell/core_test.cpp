// The portable shell core against a fake engine: routing, the order of the access check, the
// lifetime of pending calls, channels bound to the document that passed them, built-in commands,
// our page for an unreachable address.
#include "core.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qvtest/answer_script.h"
#include "qvtest/fake_app.h"
#include "qvtest/fake_call.h"
#include "qvtest/fake_engine.h"
#include "shell/unreachable.h"

namespace {

using nlohmann::json;
using qvtest::FakeEngine;
using qvtest::Reply;
namespace engine = shell::engine;

constexpr const char* kGood = "https://good.example.com";
constexpr const char* kToken = "tok1";

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(shell::Builder::Parts parts) {
    shell::Config config;
    config.info = {"Q", "1.2.3", "com.example.q", "deb"};
    config.scheme = "own";
    config.host = "app";
    shell::WindowConfig window;
    window.title = "Main title";
    window.width = 640;
    window.height = 480;
    config.windows = {window};
    config.access = [this](std::string_view command, std::string_view label,
                           std::string_view origin) {
      access_calls.emplace_back(std::string(command) + "|" + std::string(label) + "|" +
                                std::string(origin));
      return label == "main" && (origin == kGood || origin == "own://app") &&
             command != "forbidden";
    };
    config.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "/index.html") return shell::Asset{"<html>", "text/html"};
      return std::nullopt;
    };
    config.error_page = [](const shell::NavigationFailure& f) -> std::optional<std::string> {
      if (f.kind != shell::NavigationFailureKind::offline) return std::nullopt;
      return "offline page";
    };
    if (configure) configure(config);
    core.reset();
    core = std::make_unique<shell::detail::Core>(std::move(parts), std::move(config),
                                                 main.hand_over());
    auto owned = std::make_unique<FakeEngine>(*core);
    fake = owned.get();
    ASSERT_TRUE(core->init(std::move(owned), {}));
    ASSERT_TRUE(core->start());
  }

  // One request to the call endpoint, as the engine hands it over.
  std::shared_ptr<Reply> request(std::string name, std::string body = "{}",
                                 std::string origin = kGood, engine::ViewId view = 1,
                                 std::string query = "", std::string method = "POST") {
    engine::Request r;
    r.kind = engine::RequestKind::call;
    r.view = view;
    r.method = std::move(method);
    r.uri = "call://endpoint/" + name + query;
    r.path = "/" + name;
    r.origin = std::move(origin);
    r.content_type = "text/plain;charset=UTF-8";
    r.body = std::move(body);
    auto reply = std::make_shared<Reply>();
    core->on_request(std::move(r), std::make_unique<qvtest::FakeResponder>(reply));
    return reply;
  }

  // Calls each name from the granted page: one answer each, with this status and JSON.
  struct Answer {
    const char* name;
    int status;
    json body;
  };
  void expect_answers(std::initializer_list<Answer> answers) {
    for (const auto& a : answers) {
      SCOPED_TRACE(a.name);
      auto reply = request(a.name);
      ASSERT_TRUE(reply->response);
      EXPECT_EQ(reply->answers, 1);
      EXPECT_EQ(reply->response->status, a.status);
      EXPECT_EQ(reply->json(), a.body);
      EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), kGood);
    }
  }

  qvtest::TestMainThread main;
  std::unique_ptr<shell::detail::Core> core;
  FakeEngine* fake = nullptr;
  std::vector<std::string> access_calls;
  std::function<void(shell::Config&)> configure;  // changes to the configuration above, for make
};

shell::Builder::Parts with_handlers(std::vector<shell::CommandHandler> handlers) {
  shell::Builder::Parts parts;
  parts.handlers = std::move(handlers);
  return parts;
}

// A handler that takes every call and keeps it in `held` unanswered, as a body answering later
// does.
shell::CommandHandler holding(shell::InvocationPtr& held) {
  return [&held](shell::Invocation& call) {
    held = call.share();
    return true;
  };
}

// ---- routing

TEST_F(CoreTest, BuiltInsFirstThenHandlersInOrderThenNotFound) {
  std::vector<std::string> seen;
  make(with_handlers({
      [&](shell::Invocation& call) {
        seen.push_back("first:" + call.name());
        if (call.name() != "a") return false;
        call.resolve("from first");
        return true;
      },
      [&](shell::Invocation& call) {
        seen.push_back("second:" + call.name());
        if (call.name() != "a" && call.name() != "b") return false;
        call.resolve("from second");
        return true;
      },
  }));
  expect_answers({
      {"app.version", 200, "1.2.3"},
      {"app.bundle_type", 200, "deb"},
      {"a", 200, "from first"},
      {"b", 200, "from second"},
      {"nothing", 400, "Command nothing not found"},
  });
  // Built-ins never reach the handlers; the second handler sees only what the first left.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "first:b", "second:b", "first:nothing",
                                            "second:nothing"}));
  EXPECT_EQ(core->pending_calls(), 0u);
}

TEST_F(CoreTest, CommandNamesArePercentDecodedFromThePath) {
  auto reply = request("app%2Eversion");
  EXPECT_EQ(reply->json(), "1.2.3");
}

// A name that is not UTF-8 cannot be named in an answer: whoever calls gets one fixed text, the
// bytes are never echoed, nothing runs, and the next call is answered.
TEST_F(CoreTest, ANameThatIsNotUtf8IsRefusedWithAFixedText) {
  int ran = 0;
  make(with_handlers({[&](shell::Invocation& call) {
    ++ran;
    call.resolve(nullptr);
    return true;
  }}));
  const char* kNames[] = {"%FF", "a%FFb", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "%E2%82"};
  const std::string kOrigins[] = {"https://evil.example.com", kGood, ""};
  for (const char* name : kNames) {
    for (const auto& origin : kOrigins) {
      SCOPED_TRACE(std::string(name) + " from " + origin);
      auto reply = request(name, "{}", origin);
      ASSERT_TRUE(reply->response);
      EXPECT_EQ(reply->response->status, 400);
      EXPECT_EQ(reply->json(), "Command name is not valid UTF-8");
    }
  }
  EXPECT_EQ(ran, 0);
  // A name that is UTF-8, even an odd one, is still named in the refusal.
  auto odd = request("%E2%82%AC%00", "{}", "https://evil.example.com");
  EXPECT_EQ(odd->json(), std::string("Command \u20ac") + '\0' + " not allowed by ACL");
  auto after = request("app.version");
  EXPECT_EQ(after->json(), "1.2.3");
}

// The engine boundary: whatever a handler throws is answered with 500 and the program goes on;
// a handler that answered before it threw keeps its answer.
TEST_F(CoreTest, AHandlerThatThrowsIsAnswered500) {
  make(with_handlers({[&](shell::Invocation& call) -> bool {
    if (call.name() == "std") throw std::runtime_error("bad");
    if (call.name() == "json") (void)nlohmann::json::parse("{");
    if (call.name() == "other") throw 42;
    if (call.name() == "after") {
      call.resolve("answered");
      throw std::logic_error("late");
    }
    call.resolve(nullptr);
    return true;
  }}));
  expect_answers({
      {"std", 500, "Command std failed unexpectedly"},
      {"json", 500, "Command json failed unexpectedly"},
      {"other", 500, "Command other failed unexpectedly"},
      {"after", 200, "answered"},
      {"fine", 200, nullptr},
  });
  EXPECT_EQ(core->pending_calls(), 0u);
}

// What throws before any handler runs (here the access policy) is answered at the engine boundary
// too, with the caller's origin, or the page could not read the answer at all.
TEST_F(CoreTest, AThrowingAccessPolicyIsAnswered500ToThePage) {
  configure = [](shell::Config& config) {
    config.access = [](std::string_view command, std::string_view, std::string_view) -> bool {
      if (command == "boom") throw std::runtime_error("policy");
      return true;
    };
  };
  make({});
  auto reply = request("boom");
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->answers, 1);
  EXPECT_EQ(reply->response->status, 500);
  EXPECT_EQ(reply->json(), "the request could not be handled");
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), kGood);
  EXPECT_EQ(request("app.version")->json(), "1.2.3");
}

// The bridge writes the arguments into the URL; they win over any body, are bounded like a body
// and refused with the same texts.
TEST_F(CoreTest, ArgumentsComeFromTheUrl) {
  std::vector<json> seen;
  make(with_handlers({[&](shell::Invocation& call) {
    seen.push_back(call.args() ? *call.args() : json("bytes"));
    call.resolve(nullptr);
    return true;
  }}));
  const std::string big(shell::detail::kMaxArgsBytes, ' ');
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    json want;  // the arguments the handler saw, or the refusal text
    bool refused;
  };
  const Case kCases[] = {
      {"object", "?args=%7B%22a%22%3A1%7D", "", json{{"a", 1}}, false},
      {"url wins over a body", "?args=%7B%7D", R"({"b":2})", json::object(), false},
      {"channels after the arguments", "?args=%7B%22a%22%3A2%7D&channels=abc:1", "", json{{"a", 2}},
       false},
      {"bytes mark", "?bytes=1", "{}", "bytes", false},
      {"no arguments in the url: the body", "?channels=abc:1", R"({"c":3})", json{{"c", 3}}, false},
      {"neither arguments nor a body", "?channels=abc:1", "", json::object(), false},
      {"cut escape", "?args=%7", "",
       "invalid args for command `cmd`: the arguments are not valid JSON", true},
      {"not UTF-8", "?args=%22%FF%22", "",
       "invalid args for command `cmd`: the arguments are not valid JSON", true},
      {"too long once decoded", "?args=" + big + "%20", "",
       "invalid args for command `cmd`: the arguments are larger than 262144 bytes", true},
      {"too long to decode", "?args=" + std::string(3 * big.size() + 1, 'x'), "",
       "invalid args for command `cmd`: the arguments are larger than 262144 bytes", true},
      {"deep", "?args=" + std::string(200, '[') + std::string(200, ']'), "",
       "invalid args for command `cmd`: the arguments are nested more than 128 levels deep", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    auto reply = request("cmd", c.body, kGood, 1, c.query);
    ASSERT_TRUE(reply->response);
    if (c.refused) {
      EXPECT_EQ(reply->response->status, 400);
      EXPECT_EQ(reply->json(), c.want);
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(reply->response->status, 200) << reply->response->body;
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], c.want);
    }
  }
  // At the bound the arguments are read.
  auto at = request("cmd", "", kGood, 1,
                    "?args=%7B%22a%22%3A%22" + std::string(big.size() - 8, 'x') + "%22%7D");
  EXPECT_EQ(at->response->status, 200) << at->response->body;
}

// ---- access order

TEST_F(CoreTest, WhoCallsIsCheckedBeforeAnythingElse) {
  int ran = 0;
  make(with_handlers({[&](shell::Invocation& call) {
    ++ran;
    call.resolve(nullptr);
    return true;
  }}));
  struct Case {
    const char* name;
    std::string origin;
    engine::ViewId view;
    std::string method;
    std::string body;
    std::string want;
    bool asks_policy;
  };
  const std::string acl = "Command cmd not allowed by ACL";
  const Case kCases[] = {
      {"no Origin, bad body", "", 1, "POST", "not json", acl, false},
      {"opaque origin", "null", 1, "POST", "{}", acl, false},
      {"unknown view", kGood, 9, "POST", "{}", acl, false},
      {"foreign origin, bad body", "https://evil.example.com", 1, "POST", "not json", acl, true},
      {"foreign origin, GET", "https://evil.example.com", 1, "GET", "", acl, true},
      {"granted, GET", kGood, 1, "GET", "", "Command cmd must be called with POST", true},
      {"granted, bad body", kGood, 1, "POST", "not json",
       "invalid args for command `cmd`: the arguments are not valid JSON", true},
      {"granted, not an object", kGood, 1, "POST", "[1]",
       "invalid args for command `cmd`: the arguments must be a JSON object, found array", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    access_calls.clear();
    auto reply = request("cmd", c.body, c.origin, c.view, "", c.method);
    ASSERT_TRUE(reply->response);
    EXPECT_EQ(reply->response->status, 400);
    EXPECT_EQ(reply->json(), c.want);
    EXPECT_EQ(access_calls.size(), c.asks_policy ? 1u : 0u);
  }
  EXPECT_EQ(ran, 0);  // no refused call reached a handler
  auto granted = request("cmd");
  EXPECT_EQ(granted->response->status, 200);
  EXPECT_EQ(ran, 1);
}

TEST_F(CoreTest, TheEnginesOwnOriginIsCheckedAsTheConfiguredOne) {
  engine::Request r;
  r.view = 1;
  r.method = "POST";
  r.path = "/app.name";
  r.origin = "https://app.engine-spelling";
  r.own_origin = true;
  auto reply = std::make_shared<Reply>();
  core->on_request(std::move(r), std::make_unique<qvtest::FakeResponder>(reply));
  EXPECT_EQ(reply->json(), "Q");
  EXPECT_EQ(access_calls, (std::vector<std::string>{"app.name|main|own://app"}));
  // The page's own spelling is what it gets back for CORS.
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "https://app.engine-spelling");
}

TEST_F(CoreTest, PreflightRunsNothing) {
  auto reply = request("cmd", "", "https://evil.example.com", 1, "", "OPTIONS");
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->response->status, 204);
  EXPECT_TRUE(access_calls.empty());
}

// ---- call lifetime

TEST_F(CoreTest, PendingCallsEndWithTheirDocumentAndAreFreed) {
  struct Case {
    const char* name;
    std::function<void(shell::detail::Core&)> event;
    const char* why;
  };
  const Case kCases[] = {
      {"load started", [](auto& c) { c.on_load_started(1); }, "the page has navigated away"},
      {"committed", [](auto& c) { c.on_document_committed(1, "https://x"); },
       "the page has navigated away"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<shell::InvocationPtr> held;
    make(with_handlers({[&](shell::Invocation& call) {
      held.push_back(call.share());
      return true;
    }}));
    auto reply = request("slow");
    EXPECT_EQ(core->pending_calls(), 1u);
    EXPECT_EQ(reply->answers, 0);

    c.event(*core);
    EXPECT_EQ(reply->failure, c.why);
    EXPECT_EQ(core->pending_calls(), 0u);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0]->closed());

    // A late answer does nothing, and the call goes with its last holder.
    held[0]->resolve("late");
    main.run();
    EXPECT_EQ(reply->answers, 1);
    EXPECT_FALSE(reply->response);
    std::weak_ptr<shell::Invocation> weak = held[0];
    held.clear();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(CoreTest, ClosingTheWindowEndsItsCallsAndTheApplication) {
  shell::InvocationPtr held;
  make(with_handlers({holding(held)}));
  auto reply = request("slow");
  fake->close(1);
  EXPECT_EQ(reply->failure, "the window was closed");
  EXPECT_TRUE(core->finished());
  EXPECT_EQ(core->exit_code(), 0);
  EXPECT_EQ(fake->quits, 1);
  EXPECT_EQ(core->window("main"), nullptr);
}

TEST_F(CoreTest, AnAnswerFromAnotherThreadReachesThePageFromTheMainThread) {
  shell::InvocationPtr held;
  make(with_handlers({holding(held)}));
  auto reply = request("slow");
  std::thread worker([&] { held->resolve("done"); });
  worker.join();
  EXPECT_EQ(reply->answers, 0);  // not yet: it waits for the main thread
  EXPECT_EQ(main.run(), 1);
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->json(), "done");
  EXPECT_EQ(reply->thread, std::this_thread::get_id());
  EXPECT_EQ(core->pending_calls(), 0u);
  // Answered once; a second answer does nothing.
  held->reject("again");
  main.run();
  EXPECT_EQ(reply->answers, 1);
}

TEST_F(CoreTest, AWorkerAnswerQueuedBeforeTheNavigationIsDropped) {
  shell::InvocationPtr held;
  make(with_handlers({holding(held)}));
  auto reply = request("slow");
  std::thread worker([&] { held->resolve("done"); });
  worker.join();
  core->on_load_started(1);
  main.run();
  EXPECT_EQ(reply->answers, 1);
  EXPECT_TRUE(reply->failure);
  EXPECT_FALSE(reply->response);
}

TEST_F(CoreTest, TheApplicationsEndAbandonsOpenCalls) {
  shell::InvocationPtr held;
  make(with_handlers({holding(held)}));
  auto reply = request("slow");
  core->exit(3);
  EXPECT_EQ(reply->answers, 0);  // torn down from the loop, not inside the caller
  main.run();
  EXPECT_EQ(reply->failure, "the application ended");
  EXPECT_EQ(core->exit_code(), 3);
  EXPECT_FALSE(fake->views[1].open);
  EXPECT_EQ(fake->quits, 1);
  core.reset();
  held->resolve("after the end");  // the application is gone: still nothing happens
  EXPECT_EQ(reply->answers, 1);
}

// The engine cannot go on (its browser process ended): open calls end, the window goes, and run()
// fails with the engine's text instead of answering an exit code.
TEST_F(CoreTest, AnEngineFailureEndsTheApplicationAndRunFailsWithItsText) {
  shell::InvocationPtr held;
  make(with_handlers({holding(held)}));
  auto reply = request("slow");
  core->on_engine_failed("the browser ended");
  core->on_engine_failed("a second report");  // the first reason is the one told
  main.run();
  EXPECT_EQ(reply->failure, "the application ended");
  EXPECT_FALSE(fake->views[1].open);
  EXPECT_EQ(fake->quits, 1);
  EXPECT_TRUE(core->finished());
  auto ran = core->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "the browser ended");
  EXPECT_EQ(fake->runs, 0);
}

// ---- channels

// Pages know the bridge by the configured names; these are not the defaults.
const shell::PageNames kNames{
    .global = "pageBridge", .alias = "pb", .channel_tag = "PB_CH", .network_event = "net-back"};

class ChannelTest : public CoreTest {
 protected:
  void SetUp() override {
    configure = [](shell::Config& config) { config.page_names = kNames; };
    make(with_handlers({[this](shell::Invocation& call) {
      auto channel = call.channel((*call.args())["ch"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      channels.push_back(*channel);
      call.resolve(nullptr);
      return true;
    }}));
  }
  std::shared_ptr<Reply> pass(const std::string& handle, const std::string& query,
                              engine::ViewId view = 1) {
    return request("take", json{{"ch", handle}}.dump(), kGood, view, query);
  }
  std::vector<shell::ChannelPtr> channels;
};

TEST_F(ChannelTest, OnlyAChannelTheCallingDocumentPassedIsAccepted) {
  const std::string handle = std::string("PB_CH:") + kToken + ":2";
  struct Case {
    const char* name;
    std::string handle;
    std::string query;
    bool accepted;
  };
  const Case kCases[] = {
      {"listed", handle, std::string("?channels=") + kToken + ":1,2", true},
      {"not listed at all", handle, "", false},
      {"another id listed", handle, std::string("?channels=") + kToken + ":1,3", false},
      {"another document's token", handle, "?channels=other:2", false},
      {"not a handle", "hello", std::string("?channels=") + kToken + ":2", false},
      {"the default tag", std::string("__SHELL_CHANNEL__:") + kToken + ":2",
       std::string("?channels=") + kToken + ":2", false},
      {"the tag without its colon", std::string("PB_CH") + kToken + ":2",
       std::string("?channels=") + kToken + ":2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = pass(c.handle, c.query);
    ASSERT_TRUE(reply->response);
    if (c.accepted) {
      EXPECT_EQ(reply->response->status, 200) << reply->response->body;
    } else {
      EXPECT_EQ(reply->response->status, 400);
      EXPECT_EQ(reply->json(),
                "expected a Channel created by this page, found \"" + c.handle + "\"");
    }
  }
  EXPECT_EQ(channels.size(), 1u);
}

TEST_F(ChannelTest, MessagesReachOnlyTheDocumentThatPassedTheChannel) {
  const std::string handle = std::string("PB_CH:") + kToken + ":1";
  ASSERT_EQ(pass(handle, std::string("?channels=") + kToken + ":1")->response->status, 200);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_TRUE(channels[0]->post("[1,2]"));
  EXPECT_TRUE(channels[0]->post("\"x\""));
  EXPECT_FALSE(channels[0]->post("not json"));
  EXPECT_TRUE(fake->evaluated.empty());  // delivered from the main loop
  main.run();
  ASSERT_EQ(fake->evaluated.size(), 1u);  // one script for the run of messages
  EXPECT_EQ(fake->evaluated[0].first, 1u);
  EXPECT_EQ(fake->evaluated[0].second,
            std::string("window.pageBridge&&window.pageBridge.__deliver(\"") + kToken +
                "\",[[1,0,[1,2]],[1,1,\"x\"]])");

  // A message posted before the view moves on is dropped with the old document.
  EXPECT_TRUE(channels[0]->post("3"));
  core->on_document_committed(1, "https://good.example.com/next");
  main.run();
  EXPECT_EQ(fake->evaluated.size(), 1u);
  EXPECT_FALSE(channels[0]->post("4"));
  main.run();
  EXPECT_EQ(fake->evaluated.size(), 1u);
}

// An engine that takes messages straight from the posting thread gets each with its index and
// its document's token, and the main loop has nothing to do; what it refuses, and whatever
// would overtake a message still queued for the document, goes the main thread's way in order.
TEST_F(ChannelTest, AnEngineMayTakeMessagesFromThePostingThread) {
  const std::string handle = std::string("PB_CH:") + kToken + ":1";
  ASSERT_EQ(pass(handle, std::string("?channels=") + kToken + ":1")->response->status, 200);
  ASSERT_EQ(channels.size(), 1u);
  const auto indices = [&] {
    std::vector<std::uint64_t> all;
    for (const auto& now : fake->delivered_now) {
      EXPECT_EQ(now.view, 1u);
      EXPECT_EQ(now.token, kToken);
      EXPECT_EQ(now.delivery.channel, 1u);
      all.push_back(now.delivery.index);
    }
    return all;
  };

  fake->takes_now = true;
  EXPECT_TRUE(channels[0]->post("[1,2]"));
  EXPECT_TRUE(channels[0]->post("\"x\""));
  EXPECT_EQ(indices(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(fake->delivered_now[0].delivery.json, "[1,2]");
  EXPECT_EQ(main.run(), 0);
  EXPECT_TRUE(fake->evaluated.empty());

  // Refused: queued. Then taken again, but not past the queued one.
  fake->takes_now = false;
  EXPECT_TRUE(channels[0]->post("2"));
  fake->takes_now = true;
  EXPECT_TRUE(channels[0]->post("3"));
  EXPECT_EQ(indices().size(), 2u);
  main.run();
  ASSERT_EQ(fake->evaluated.size(), 1u);
  EXPECT_EQ(fake->evaluated[0].second,
            std::string("window.pageBridge&&window.pageBridge.__deliver(\"") + kToken +
                "\",[[1,2,2],[1,3,3]])");
  // The queue is empty again.
  EXPECT_TRUE(channels[0]->post("4"));
  EXPECT_EQ(indices(), (std::vector<std::uint64_t>{0, 1, 4}));

  // Not JSON, or the document gone: refused before the engine sees it.
  EXPECT_FALSE(channels[0]->post("not json"));
  core->on_document_committed(1, "https://good.example.com/next");
  EXPECT_FALSE(channels[0]->post("5"));
  EXPECT_EQ(indices().size(), 3u);
  EXPECT_EQ(main.run(), 0);
  EXPECT_EQ(fake->evaluated.size(), 1u);
}

// ---- calls as web messages

// The answer the core ran in the page for call `id` of document `token`: {resolved, value}, or
// null when it ran none.
json answer_in(const std::vector<std::pair<engine::ViewId, std::string>>& scripts,
               const std::string& token, std::uint64_t id) {
  for (const auto& [view, script] : scripts) {
    if (json answer = qvtest::read_answer(script, token, id); !answer.is_null()) return answer;
  }
  return nullptr;
}

class MessageRoadTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    fake->by_message = true;
  }
  // Every call is taken and kept unanswered in `held`.
  void hold_calls() {
    make(with_handlers({holding(held)}));
    fake->by_message = true;
  }
  shell::InvocationPtr held;
  // Posts call `id` of `name` from the top-level document at `source`; answers what the page got.
  json post(const std::string& name, const std::string& source, std::uint64_t id,
            json extra = json::object(), engine::ViewId view = 1) {
    json message = {{"call", id}, {"token", kToken}, {"name", name}, {"body", "{}"}};
    message.update(extra);
    core->on_web_message(view, source, message.dump());
    main.run();
    return answer_in(fake->evaluated, kToken, id);
  }
};

// Every caller gets over the message road what it gets over the fetch road: the origin of the
// sending document stands in for the Origin header.
TEST_F(MessageRoadTest, EveryCallerGetsTheAnswerOfTheFetchRoad) {
  int ran = 0;
  make(with_handlers({[&](shell::Invocation& call) {
    ++ran;
    call.resolve("ran " + call.name());
    return true;
  }}));
  fake->by_message = true;
  struct Case {
    const char* name;
    std::string source;  // the document's address, as the engine names it
    std::string origin;  // the Origin header the same document fetches with ("" none)
    bool own;            // the engine's own origin
    std::string command;
  };
  const Case kCases[] = {
      {"granted page", "https://good.example.com/room/1?x=1#y", kGood, false, "cmd"},
      {"granted page, upper case", "HTTPS://GOOD.example.com/", kGood, false, "cmd"},
      {"granted page, default port", "https://good.example.com:443/", kGood, false, "cmd"},
      {"granted page with a user", "https://u:p@good.example.com/", kGood, false, "cmd"},
      {"own origin", "app://own/index.html", "app://own", true, "app.name"},
      {"own origin's bare address", "app://own", "app://own", true, "app.name"},
      {"a host that starts like the own one", "app://owner/index.html", "null", false, "app.name"},
      {"forbidden command", "https://good.example.com/", kGood, false, "forbidden"},
      {"unknown command", "https://good.example.com/", kGood, false, "nothing.here"},
      {"other port", "https://good.example.com:8443/", "https://good.example.com:8443", false,
       "cmd"},
      {"plain http", "http://good.example.com/", "http://good.example.com", false, "cmd"},
      {"foreign site", "https://evil.example.com/good.example.com", "https://evil.example.com",
       false, "cmd"},
      {"user part naming the granted host", "https://good.example.com@evil.example.com/",
       "https://evil.example.com", false, "cmd"},
      {"opaque document", "about:blank", "null", false, "cmd"},
      {"data document", "data:text/html,hi", "null", false, "cmd"},
      {"no address", "", "null", false, "cmd"},
  };
  std::uint64_t id = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    access_calls.clear();
    engine::Request r;
    r.kind = engine::RequestKind::call;
    r.view = 1;
    r.method = "POST";
    r.uri = "call://endpoint/" + c.command;
    r.path = "/" + c.command;
    r.origin = c.origin;
    r.own_origin = c.own;
    r.content_type = "text/plain";
    r.body = "{}";
    auto fetched = std::make_shared<Reply>();
    core->on_request(std::move(r), std::make_unique<qvtest::FakeResponder>(fetched));
    ASSERT_TRUE(fetched->response);
    const auto asked_by_fetch = access_calls;

    access_calls.clear();
    const json posted = post(c.command, c.source, ++id);
    ASSERT_TRUE(posted.is_object()) << "no answer";
    EXPECT_EQ(posted["resolved"], fetched->response->status == 200);
    EXPECT_EQ(posted["value"], fetched->json());
    EXPECT_EQ(access_calls, asked_by_fetch);
  }
  EXPECT_GT(ran, 0);
}

TEST_F(MessageRoadTest, WhatIsNotACallIsDroppedUnread) {
  const std::string source = std::string(kGood) + "/";
  const char* const kMessages[] = {
      "\"hello\"",
      "42",
      "null",
      "[1,2]",
      "{}",
      "not json",
      R"({"token":"tok1","name":"cmd","body":"{}"})",                       // no number
      R"({"call":0,"token":"tok1","name":"cmd","body":"{}"})",              // number 0
      R"({"call":-1,"token":"tok1","name":"cmd","body":"{}"})",             // negative
      R"({"call":1.5,"token":"tok1","name":"cmd","body":"{}"})",            // not whole
      R"({"call":"1","token":"tok1","name":"cmd","body":"{}"})",            // text
      R"({"call":1,"name":"cmd","body":"{}"})",                             // no token
      R"({"call":1,"token":"TOK","name":"cmd","body":"{}"})",               // token not [a-z0-9]
      R"({"call":1,"token":"a\"b","name":"cmd","body":"{}"})",              // quote in token
      R"({"call":1,"token":"tok1","body":"{}"})",                           // no name
      R"({"call":1,"token":"tok1","name":7,"body":"{}"})",                  // name not text
      R"({"call":1,"token":"tok1","name":"cmd"})",                          // no arguments
      R"({"call":1,"token":"tok1","name":"cmd","body":{}})",                // arguments not text
      R"({"call":1,"token":"tok1","name":"cmd","bytes":[256]})",            // not a byte
      R"({"call":1,"token":"tok1","name":"cmd","body":"{}","bytes":[1]})",  // both
      R"({"call":1,"token":"tok1","name":"cmd","body":"{}","channels":[1]})",
      R"({"call":1,"token":"tok1","name":"cmd","body":"{}","x":[[[1]]]})",  // deeper than a call
  };
  for (const char* message : kMessages) {
    SCOPED_TRACE(message);
    core->on_web_message(1, source, message);
    main.run();
  }
  EXPECT_TRUE(fake->evaluated.empty());
  EXPECT_TRUE(access_calls.empty());
  EXPECT_EQ(core->pending_calls(), 0u);
}

TEST_F(MessageRoadTest, AnEngineThatFetchesCallsIgnoresMessages) {
  fake->by_message = false;
  EXPECT_TRUE(post("app.version", std::string(kGood) + "/", 1).is_null());
  EXPECT_TRUE(access_calls.empty());
}

TEST_F(MessageRoadTest, ArgumentsBytesAndChannelsTravelAsOnTheFetchRoad) {
  std::vector<std::string> seen;
  make(with_handlers({[&](shell::Invocation& call) {
    const json* args = call.args();
    seen.push_back(args != nullptr ? args->dump() : "bytes");
    if (args != nullptr && args->contains("ch")) {
      auto channel = call.channel((*args)["ch"]);
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
    }
    call.resolve(nullptr);
    return true;
  }}));
  fake->by_message = true;
  const std::string source = std::string(kGood) + "/";
  const std::string handle = std::string("__SHELL_CHANNEL__:") + kToken + ":2";
  const json body = json{{"ch", handle}}.dump();
  EXPECT_EQ(post("cmd", source, 1, {{"body", R"({"a":[1,"x"]})"}})["resolved"], true);
  EXPECT_EQ(post("cmd", source, 2, {{"body", ""}})["resolved"], true);
  // Arguments that are not text are no call: dropped, nothing runs.
  EXPECT_TRUE(post("cmd", source, 3, {{"bytes", {1, 2, 3}}, {"body", nullptr}}).is_null());
  json bytes = {{"call", 4}, {"token", kToken}, {"name", "cmd"}, {"bytes", {1, 2, 3}}};
  core->on_web_message(1, source, bytes.dump());
  main.run();
  EXPECT_EQ(answer_in(fake->evaluated, kToken, 4)["resolved"], true);
  const json bad = post("cmd", source, 5, {{"body", "[1]"}});
  EXPECT_EQ(bad["value"],
            "invalid args for command `cmd`: the arguments must be a JSON object, found array");
  // A channel counts only when the call lists it, and only the calling document's.
  EXPECT_EQ(post("cmd", source, 6, {{"body", body}, {"channels", std::string(kToken) + ":2"}}),
            (json{{"resolved", true}, {"value", nullptr}}));
  EXPECT_EQ(post("cmd", source, 7, {{"body", body}})["value"],
            "expected a Channel created by this page, found \"" + handle + "\"");
  EXPECT_EQ(post("cmd", source, 8, {{"body", body}, {"channels", "other:2"}})["resolved"], false);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"a":[1,"x"]})", "{}", "bytes", R"({"ch":")" + handle + R"("})",
                      R"({"ch":")" + handle + R"("})", R"({"ch":")" + handle + R"("})"}));
}

// A call still open when its document goes is not answered into the next document.
TEST_F(MessageRoadTest, AnAnswerForADocumentThatWentIsDropped) {
  hold_calls();
  EXPECT_TRUE(post("cmd", std::string(kGood) + "/", 1).is_null());
  ASSERT_TRUE(held);
  EXPECT_EQ(core->pending_calls(), 1u);
  core->on_document_committed(1, "https://good.example.com/next");
  held->resolve("late");
  main.run();
  EXPECT_EQ(core->pending_calls(), 0u);
  EXPECT_TRUE(fake->evaluated.empty());
}

// A call answered later, from another thread, reaches the page from the main thread.
TEST_F(MessageRoadTest, ALaterAnswerIsRunInTheCallingView) {
  hold_calls();
  EXPECT_TRUE(post("cmd", std::string(kGood) + "/", 9).is_null());
  ASSERT_TRUE(held);
  std::thread([&] { held->reject("no"); }).join();
  EXPECT_TRUE(fake->evaluated.empty());
  main.run();
  ASSERT_EQ(fake->evaluated.size(), 1u);
  EXPECT_EQ(fake->evaluated[0].first, 1u);
  EXPECT_EQ(fake->evaluated[0].second,
            std::string("window.__SHELL__&&window.__SHELL__.__answer(\"") + kToken +
                "\",9,false,\"no\")");
}

TEST_F(CoreTest, TheBridgeIsToldItsRoad) {
  ASSERT_EQ(fake->start_scripts.size(), 1u);
  EXPECT_NE(fake->start_scripts[0].find("const road = 'fetch';"), std::string::npos);
  auto messaging_core = std::make_unique<shell::detail::Core>(shell::Builder::Parts{},
                                                              shell::Config{}, main.hand_over());
  auto owned = std::make_unique<FakeEngine>(*messaging_core);
  owned->by_message = true;
  FakeEngine* messaging = owned.get();
  ASSERT_TRUE(messaging_core->init(std::move(owned), {}));
  ASSERT_EQ(messaging->start_scripts.size(), 1u);
  EXPECT_NE(messaging->start_scripts[0].find("const road = 'message';"), std::string::npos);
}

// ---- built-in commands and engine events

TEST_F(CoreTest, WindowQueriesAskTheCallersWindow) {
  EXPECT_EQ(request("window.title")->json(), "Main title");
  EXPECT_EQ(request("window.inner_size")->json(), (json{{"width", 640}, {"height", 480}}));
  EXPECT_EQ(request("window.is_maximized")->json(), false);
  EXPECT_EQ(request("window.internal_toggle_maximize")->json(), nullptr);
  EXPECT_TRUE(fake->views[1].maximized);
  EXPECT_EQ(request("window.is_maximized")->json(), true);
}

TEST_F(CoreTest, TheBridgeIsAddedWithTheEnginesCallEndpoint) {
  ASSERT_EQ(fake->start_scripts.size(), 1u);
  EXPECT_NE(fake->start_scripts[0].find("'call://endpoint/'"), std::string::npos);
  EXPECT_EQ(fake->start_scripts[0].find("__CALL_ENDPOINT__"), std::string::npos);
  // The first page is the own origin's, spelled the engine's way.
  EXPECT_EQ(fake->views[1].loads, (std::vector<std::string>{"app://own/index.html"}));
}

TEST_F(ChannelTest, TheBridgeGoesByTheConfiguredNames) {
  ASSERT_EQ(fake->start_scripts.size(), 1u);
  const std::string& bridge = fake->start_scripts[0];
  EXPECT_NE(
      bridge.find(R"(const names = {"alias":"pb","channelTag":"PB_CH","global":"pageBridge"};)"),
      std::string::npos)
      << bridge.substr(0, 600);
  EXPECT_EQ(bridge.find("__PAGE_NAMES__"), std::string::npos);
  // No name of its own is left in the bridge: the page sees only what was configured.
  for (const char* name : {"__SHELL__", "__SHELL_CHANNEL__", "QUORVANE", "quorvane"}) {
    EXPECT_EQ(bridge.find(name), std::string::npos) << name;
  }
}

// The names are written into the pages' scripts: anything that could break out of them, or clash,
// stops the start.
TEST(PageNamesTest, NamesThatCannotBeUsedFailTheStart) {
  struct Case {
    const char* name;
    shell::PageNames names;
    const char* want;  // empty: accepted
  };
  const Case kCases[] = {
      {"defaults", {}, ""},
      {"configured", kNames, ""},
      {"dollar and digits", {.global = "$b_2", .channel_tag = "C_9", .network_event = "a-b_1"}, ""},
      {"global empty", {.global = ""}, "the page name global \"\" cannot be used"},
      {"global with a dot", {.global = "a.b"}, "the page name global \"a.b\" cannot be used"},
      {"global starts with a digit",
       {.global = "1a"},
       "the page name global \"1a\" cannot be used"},
      {"global breaks out",
       {.global = "a;alert(1)"},
       "the page name global \"a;alert(1)\" cannot be used"},
      {"alias with a space", {.alias = "a b"}, "the page name alias \"a b\" cannot be used"},
      {"alias is the global",
       {.global = "g", .alias = "g"},
       "the page name alias \"g\" cannot be used"},
      {"tag with a colon",
       {.channel_tag = "a:b"},
       "the page name channel_tag \"a:b\" cannot be used"},
      {"tag empty", {.channel_tag = ""}, "the page name channel_tag \"\" cannot be used"},
      {"event with a quote",
       {.network_event = "x');alert(1);('"},
       "the page name network_event \"x');alert(1);('\" cannot be used"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    qvtest::TestMainThread main;
    shell::Config config;
    config.page_names = c.names;
    shell::detail::Core core({}, std::move(config), main.hand_over());
    auto engine = std::make_unique<FakeEngine>(core);
    FakeEngine* fake = engine.get();
    const auto got = core.init(std::move(engine), {});
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << got.error();
      EXPECT_EQ(fake->start_scripts.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(CoreTest, OwnOriginServesTheAssets) {
  for (const auto& [path, found] :
       std::vector<std::pair<std::string, bool>>{{"/index.html", true}, {"/none", false}}) {
    SCOPED_TRACE(path);
    engine::Request r;
    r.kind = engine::RequestKind::own_origin;
    r.view = 1;
    r.method = "GET";
    r.uri = "own://app" + path;
    r.path = path;
    auto reply = std::make_shared<Reply>();
    core->on_request(std::move(r), std::make_unique<qvtest::FakeResponder>(reply));
    EXPECT_EQ(reply->response.has_value(), found);
    if (found) {
      EXPECT_EQ(reply->response->body, "<html>");
    } else {
      EXPECT_EQ(reply->failure, "not found: own://app/none");
    }
  }
}

TEST_F(CoreTest, AFailedNavigationShowsTheConfiguredErrorPage) {
  core->on_navigation_failed(
      1, {"https://down.example.com/", shell::NavigationFailureKind::offline, "no network"});
  core->on_navigation_failed(
      1, {"https://other.example.com/", shell::NavigationFailureKind::tls, "bad certificate"});
  EXPECT_EQ(fake->alternate, (std::vector<std::pair<engine::ViewId, std::string>>{
                                 {1, "offline page @ https://down.example.com/"}}));
}

// The window's loads after its first page, and the scripts run in it.
class UnreachableTest : public CoreTest {
 protected:
  void SetUp() override {
    configure = [](shell::Config& config) {
      config.unreachable_page = true;
      config.page_names = kNames;  // the page is told by the configured event
    };
    make({});
  }
  std::vector<std::string> loads() const {
    const auto& all = fake->views.at(1).loads;
    return {all.begin() + 1, all.end()};
  }
  std::size_t retries() const {
    std::size_t n = 0;
    for (const auto& [view, script] : fake->evaluated) {
      if (view == 1 && script == "window.dispatchEvent(new Event('net-back'));") ++n;
    }
    return n;
  }
};

TEST_F(CoreTest, WithoutTheUnreachablePageAFailureLoadsNothing) {
  core->on_navigation_failed(
      1, {"https://down.example.com/", shell::NavigationFailureKind::refused_or_reset, "refused"});
  core->on_network_changed(true);
  EXPECT_EQ(fake->views.at(1).loads.size(), 1u);
  EXPECT_TRUE(fake->evaluated.empty());
}

TEST_F(UnreachableTest, AFailureLoadsOurPageOnTheEnginesOwnOrigin) {
  using Kind = shell::NavigationFailureKind;
  struct Case {
    Kind kind;
    bool network;
    const char* reason;
  };
  const Case cases[] = {
      {Kind::name_not_resolved, true, "not-found"},
      {Kind::refused_or_reset, true, "no-answer"},
      {Kind::timed_out, true, "no-answer"},
      {Kind::tls, true, "not-private"},
      {Kind::tls, false, "not-private"},
      {Kind::refused_or_reset, false, "offline"},
  };
  for (const auto& c : cases) {
    fake->views.at(1).loads.resize(1);
    fake->network = c.network;
    core->on_navigation_failed(1, {"https://ws.example.com/a b", c.kind, "engine words"});
    EXPECT_EQ(loads(),
              std::vector<std::string>{
                  std::string("app://own/unreachable.html?url=https%3A%2F%2Fws.example."
                              "com%2Fa%20b&reason=") +
                  c.reason + "&details=engine%20words"})
        << c.reason;
  }
  // The configured error page goes first; an own-origin page that failed stays the engine's.
  fake->views.at(1).loads.resize(1);
  core->on_navigation_failed(1, {"https://down.example.com/", Kind::offline, "no network"});
  core->on_navigation_failed(1, {"app://own/index.html", Kind::other, "gone"});
  core->on_navigation_failed(7, {"https://ws.example.com/", Kind::other, "no such window"});
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(fake->alternate.size(), 1u);
}

TEST_F(UnreachableTest, ANetworkChangeRetriesOnceWhileOurPageShows) {
  core->on_network_changed(true);  // nothing failed yet
  EXPECT_EQ(retries(), 0u);
  core->on_navigation_failed(
      1, {"https://ws.example.com/", shell::NavigationFailureKind::refused_or_reset, "refused"});
  ASSERT_EQ(loads().size(), 1u);
  core->on_document_committed(1, loads().back());
  core->on_network_changed(false);  // no network: no retry
  EXPECT_EQ(retries(), 0u);
  core->on_network_changed(true);
  core->on_network_changed(true);  // the same change, told twice
  EXPECT_EQ(retries(), 1u);
  // The retry failed again: the page says it tried by itself, and the next change retries.
  core->on_navigation_failed(
      1, {"https://ws.example.com/", shell::NavigationFailureKind::refused_or_reset, "refused"});
  ASSERT_EQ(loads().size(), 2u);
  EXPECT_NE(loads().back().find("&auto"), std::string::npos) << loads().back();
  core->on_document_committed(1, loads().back());
  core->on_network_changed(true);
  EXPECT_EQ(retries(), 2u);
  // The workspace answered: no more retries.
  core->on_document_committed(1, "https://ws.example.com/");
  core->on_network_changed(true);
  EXPECT_EQ(retries(), 2u);
}

TEST_F(CoreTest, WindowsAndDecisions) {
  shell::Window* window = core->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->show());
  window->clear_browsing_data();
  EXPECT_EQ(fake->cleared, (std::vector<engine::ViewId>{1}));
  EXPECT_EQ(core->window("other"), nullptr);
  EXPECT_EQ(core->decide_navigation(1, "https://anywhere.example.org/"), engine::Decision::allow);
  EXPECT_EQ(core->decide_new_window(1, "https://anywhere.example.org/"), engine::Decision::deny);
  EXPECT_EQ(core->decide_permission(1, engine::PermissionKind::camera, kGood),
            engine::Decision::deny);
}

// ---- the process facility

TEST(ProcessFacility, ARestartThatFailsIsAnsweredWithTheFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
  };
  const Case kCases[] = {{"started", std::nullopt}, {"failed", "failed to restart: no memory"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    qvtest::FakeApp app;
    app.restart_error = c.error;
    auto facility = shell::process_facility();
    qvtest::FakeCall call("process.restart", json::object(), app);
    for (auto& [name, handler] : facility.commands) {
      if (name == "process.restart") {
        EXPECT_TRUE(handler(call));
      }
    }
    EXPECT_EQ(app.restarts, 1);
    EXPECT_EQ(call.answers, 1);
    if (c.error) {
      EXPECT_EQ(call.rejected, json(*c.error));
    } else {
      EXPECT_EQ(call.resolved, json(nullptr));
    }
  }
}

}  // namespace
