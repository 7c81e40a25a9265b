// Who may call what: pages on real origins in the real window (the own origin, and pages on real
// host names served by a local HTTPS server through the web view's proxy), each calling one of
// the program's commands, the application version and a window query. The engine sets the Origin
// of every call; frames call with their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "pages_suite.h"

namespace {

using qvtest::Outcome;
using namespace std::chrono_literals;

// Answers calls asked for by its parent with a raw request of its own (frames have no bridge).
constexpr const char* kFramePage = R"(<!doctype html><script>
addEventListener('message', async (e) => {
  if (!e.data || e.data.name === undefined) return;
  try {
    const r = await fetch('ipc://localhost/' + e.data.name, {method: 'POST', body: '{}'});
    parent.postMessage({id: e.data.id, status: r.status, text: await r.text()}, '*');
  } catch (err) {
    parent.postMessage({id: e.data.id, error: String(err)}, '*');
  }
});
parent.postMessage({ready: true}, '*');
</script>frame)";

std::string framing_page(const std::string& frame_url, const std::string& attributes = "") {
  return R"(<!doctype html><script>
window.frameReady = new Promise((r) => addEventListener('message', (e) => { if (e.data && e.data.ready) r(); }));
window.callInFrame = (name) => new Promise((resolve) => {
  const id = Math.random();
  addEventListener('message', function h(e) {
    if (e.data && e.data.id === id) { removeEventListener('message', h); resolve(e.data); }
  });
  document.querySelector('iframe').contentWindow.postMessage({id, name}, '*');
});
</script><iframe )" +
         attributes + R"( src=")" + frame_url + R"("></iframe>)";
}

constexpr const char* kPlainPage = "<!doctype html><title>page</title>product page";

// The whole program, with pages on the product domains and elsewhere.
class AccessTest : public qvtest::PagesSuite {
 protected:
  static void SetUpTestSuite() {
    start_server();
    for (const char* url :
         {"https://app.quorvane.com/", "https://team.halvory.com/", "http://app.quorvane.com/",
          "https://quorvane.com/", "https://other.example.org/"}) {
      server().put(url, kPlainPage);
    }
    server().put("https://other.example.org/frame.html", kFramePage);
    server().put("https://app.quorvane.com/frame.html", kFramePage);
    server().put("https://app.quorvane.com/foreign.html",
                 framing_page("https://other.example.org/frame.html"));
    server().put("https://app.quorvane.com/sandboxed.html",
                 framing_page("https://app.quorvane.com/frame.html", "sandbox=\"allow-scripts\""));
    server().put("https://other.example.org/embeds-product.html",
                 framing_page("https://app.quorvane.com/frame.html"));
  }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    start_program({"app.quorvane.com", "team.halvory.com", "quorvane.com", "other.example.org"});
  }

  // Calls `name` from the main frame of the current page.
  Outcome call_from_page(const std::string& name) {
    return driver_->eval("return await window.__QUORVANE__.invoke(" + nlohmann::json(name).dump() +
                         ", {});");
  }
  // Calls `name` from the page's iframe, which makes the request itself.
  Outcome call_from_frame(const std::string& name) {
    return driver_->eval(
        "await window.frameReady;\n"
        "const r = await window.callInFrame(" +
        nlohmann::json(name).dump() +
        ");\n"
        "if (r.error) throw new Error(r.error);\n"
        "const v = JSON.parse(r.text);\n"
        "if (r.status === 200) return v; throw v;");
  }
};

enum class Via { page, frame };
struct Case {
  const char* name;
  const char* url;  // empty: the own origin (the window's first page)
  Via via;
  bool commands;  // the program's commands and the application version
  bool queries;   // a window query (only the own origin)
};
const Case kMatrix[] = {
    {"own origin", "", Via::page, true, true},
    {"https product subdomain", "https://app.quorvane.com/", Via::page, true, false},
    {"https second product subdomain", "https://team.halvory.com/", Via::page, true, false},
    {"plain http product subdomain", "http://app.quorvane.com/", Via::page, false, false},
    {"bare product domain", "https://quorvane.com/", Via::page, false, false},
    {"another site", "https://other.example.org/", Via::page, false, false},
    {"foreign frame in a product page", "https://app.quorvane.com/foreign.html", Via::frame, false,
     false},
    {"sandboxed frame of a product page", "https://app.quorvane.com/sandboxed.html", Via::frame,
     false, false},
    // The frame's own origin counts, not the top page's: a product frame inside another site.
    {"product frame in another site", "https://other.example.org/embeds-product.html", Via::frame,
     true, false},
};

TEST_F(AccessTest, MatrixOfOriginsAndCommands) {
  for (const Case& c : kMatrix) {
    SCOPED_TRACE(c.name);
    if (*c.url != '\0') {
      auto loaded = driver_->load(c.url);
      ASSERT_TRUE(loaded) << loaded.error();
    }
    auto call = [&](const std::string& name) {
      return c.via == Via::page ? call_from_page(name) : call_from_frame(name);
    };
    auto expect_refused = [&](const std::string& name, const Outcome& o) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(o.rejected()) << o;
      EXPECT_EQ(o.value, "Command " + name + " not allowed by ACL");
    };

    const Outcome targets = call("list_tap_targets");
    const Outcome version = call("app.version");
    const Outcome title = call("window.title");
    if (c.commands) {
      ASSERT_TRUE(targets.resolved()) << targets;
      EXPECT_TRUE(targets.value.is_array()) << targets;
      ASSERT_TRUE(version.resolved()) << version;
      EXPECT_EQ(version.value, "0.1.4");
    } else {
      expect_refused("list_tap_targets", targets);
      expect_refused("app.version", version);
    }
    if (c.queries) {
      ASSERT_TRUE(title.resolved()) << title;
      EXPECT_EQ(title.value, "Quorvane");
    } else {
      expect_refused("window.title", title);
    }
  }
}

// A request made without CORS carries no Origin: refused, and nothing runs. The call asks the
// process to end; the application must still be there and answer afterwards.
TEST_F(AccessTest, NoCorsRequestRunsNothing) {
  ASSERT_TRUE(driver_->load("https://app.quorvane.com/"));
  const Outcome o = driver_->eval(
      "const r = await fetch('ipc://localhost/process.exit',"
      " {method: 'POST', mode: 'no-cors', body: '{\"code\": 3}'});\n"
      "return r.type;");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, "opaque");
  qvtest::pump_for(300ms);
  EXPECT_FALSE(driver_->app().finished());
  const Outcome after = call_from_page("app.version");
  ASSERT_TRUE(after.resolved()) << after;
}

// Unknown names: the policy names no rule for them, so they are refused like any other call the
// policy does not grant, also on the own origin.
TEST_F(AccessTest, UnknownNamesAreRefusedByThePolicy) {
  for (const char* name : {"no_such_command", "app.nothing", "List_tap_targets", "updater.nope"}) {
    SCOPED_TRACE(name);
    const Outcome o = call_from_page(name);
    ASSERT_TRUE(o.rejected()) << o;
    EXPECT_EQ(o.value, std::string("Command ") + name + " not allowed by ACL");
  }
}

// The own origin is granted every built-in of the local grant; a product page only the version.
TEST_F(AccessTest, BuiltInsOfTheOwnOrigin) {
  struct Builtin {
    const char* name;
    nlohmann::json want;  // null: any value
  };
  const Builtin kBuiltins[] = {
      {"app.name", "Quorvane"},       {"app.identifier", "com.quorvane.desktop"},
      {"app.version", "0.1.4"},       {"app.bundle_type", nullptr},
      {"app.shell_version", nullptr}, {"window.is_visible", true},
      {"window.is_resizable", true},  {"window.is_decorated", true},
      {"window.is_closable", true},   {"window.inner_size", nullptr},
  };
  for (const auto& b : kBuiltins) {
    SCOPED_TRACE(b.name);
    const Outcome o = call_from_page(b.name);
    ASSERT_TRUE(o.resolved()) << o;
    if (!b.want.is_null()) {
      EXPECT_EQ(o.value, b.want);
    }
  }
  const Outcome size = call_from_page("window.inner_size");
  ASSERT_TRUE(size.resolved()) << size;
  EXPECT_EQ(size.value, (nlohmann::json{{"width", 1200}, {"height", 800}}));

  ASSERT_TRUE(driver_->load("https://app.quorvane.com/"));
  for (const char* name : {"app.name", "app.identifier", "window.is_visible", "window.theme"}) {
    SCOPED_TRACE(name);
    const Outcome o = call_from_page(name);
    ASSERT_TRUE(o.rejected()) << o;
    EXPECT_EQ(o.value, std::string("Command ") + name + " not allowed by ACL");
  }
}

// A granted call reaches the dispatcher with its arguments; its texts come back unchanged.
TEST_F(AccessTest, ProductPageReachesTheDispatcher) {
  ASSERT_TRUE(driver_->load("https://app.quorvane.com/"));
  const Outcome missing = driver_->eval(
      "return await window.__QUORVANE__.invoke('set_tray_state', {product: 'halvory'});");
  ASSERT_TRUE(missing.rejected()) << missing;
  EXPECT_EQ(missing.value,
            "invalid args `status` for command `set_tray_state`: command set_tray_state missing "
            "required key status");
  const Outcome bytes = driver_->eval(
      "return await window.__QUORVANE__.invoke('probe_tap_levels', new Uint8Array([1, 2, 3]));");
  ASSERT_TRUE(bytes.rejected()) << bytes;
  EXPECT_EQ(
      bytes.value,
      "invalid args `durMs` for command `probe_tap_levels`: command probe_tap_levels expected "
      "a value for key durMs but the IPC call used a bytes payload");
  const Outcome not_channel = driver_->eval(
      "return await window.__QUORVANE__.invoke('start_remote_tap', {onFrames: 'nope'});");
  ASSERT_TRUE(not_channel.rejected()) << not_channel;
  EXPECT_TRUE(not_channel.value.get<std::string>().starts_with(
      "invalid args `onFrames` for command `start_remote_tap`: "))
      << not_channel;
}

}  // namespace
