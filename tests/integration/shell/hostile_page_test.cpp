// Pages that try to bring the program down: a foreign site and a product page in the real window
// send names that are not UTF-8, bodies of every kind a page can give fetch (Blob, FormData,
// ArrayBuffer, huge texts, none with a type), arguments past the bound and forged channel
// handles. Every request is answered, and the program is still there to answer the next
// legitimate call. The test runs in the program's process: a crash ends the test.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "pages_suite.h"

namespace {

using qvtest::Outcome;

constexpr const char* kProduct = "https://app.quorvane.com/";
constexpr const char* kForeign = "https://other.example.org/";

// `hit(path, init)` posts to the call endpoint without the bridge and answers [status, text].
constexpr const char* kPage = R"(<!doctype html><title>page</title><script>
window.hit = async (path, init) => {
  try {
    const r = await fetch('ipc://localhost/' + path, Object.assign({method: 'POST'}, init || {}));
    return [r.status, await r.text()];
  } catch (e) {
    return ['failed', String(e)];
  }
};
</script>page)";

struct Case {
  const char* name;
  const char* path;  // after the endpoint, as the page writes it (script text)
  const char* init;  // fetch's options (script text)
  // What each page gets: status and answer (a JSON text), or a prefix of the answer's text.
  int product_status;
  std::string product_answer;
  bool product_prefix = false;
};

const std::string kTrayMissing =
    "invalid args `product` for command `set_tray_state`: command set_tray_state missing required "
    "key product";
const std::string kTooLarge =
    "invalid args for command `app.version`: the arguments are larger than 262144 bytes";

// The Blob and FormData bodies are what once took the web engine down inside our process; the
// program now never reads a body, so what it does comes from the URL alone.
const Case kCases[] = {
    {"name not UTF-8", "'%FF'", "{body: '{}'}", 400, "Command name is not valid UTF-8"},
    {"overlong name", "'%C0%AF'", "{}", 400, "Command name is not valid UTF-8"},
    {"surrogate in a name", "'app.%ED%A0%80version'", "{}", 400, "Command name is not valid UTF-8"},
    {"Blob body", "'app.version'", "{body: new Blob(['x'])}", 200, "0.1.4"},
    {"Blob typed as the bridge's text", "'set_tray_state'",
     "{body: new Blob(['{\"product\":\"halvory\",\"status\":\"recording\"}'], "
     "{type: 'text/plain;charset=UTF-8'})}",
     400, kTrayMissing},
    {"FormData with a Blob", "'set_tray_state'",
     "{body: (() => { const f = new FormData(); f.append('product', 'halvory'); "
     "f.append('file', new Blob(['y']), 'y.bin'); return f; })()}",
     400, kTrayMissing},
    {"FormData of texts", "'app.version'",
     "{body: (() => { const f = new FormData(); f.append('a', 'b'); return f; })()}", 200, "0.1.4"},
    {"ArrayBuffer, no type", "'app.version'", "{body: new ArrayBuffer(1 << 20)}", 200, "0.1.4"},
    {"8 MiB text body", "'app.version'", "{body: 'x'.repeat(8 << 20)}", 200, "0.1.4"},
    {"JSON body without a type", "'set_tray_state'",
     "{body: new TextEncoder().encode('{\"product\":\"halvory\"}')}", 400, kTrayMissing},
    {"URLSearchParams body", "'app.version'", "{body: new URLSearchParams('a=b')}", 200, "0.1.4"},
    {"arguments past the bound", "'app.version?args=' + '%20'.repeat(262145)", "{}", 400,
     kTooLarge},
    {"arguments far past the bound", "'app.version?args=' + 'x'.repeat(4 << 20)", "{}", 400,
     kTooLarge},
    {"arguments not JSON", "'app.version?args=%7B'", "{}", 400,
     "invalid args for command `app.version`: the arguments are not valid JSON"},
    {"forged channel handle",
     "'start_remote_tap?args=' + encodeURIComponent(JSON.stringify("
     "{onFrames: '__QUORVANE_CHANNEL__:abc:1'}))",
     "{}", 400,
     "invalid args `onFrames` for command `start_remote_tap`: expected a Channel created by this "
     "page, found ",
     true},
    {"forged handle of another shape",
     "'start_remote_tap?args=' + encodeURIComponent("
     "JSON.stringify({onFrames: '__QUORVANE_CHANNEL__:' + 'z'.repeat(5000) + "
     "':99999999999999999999'}))"
     " + '&channels=' + 'z'.repeat(5000) + ':99999999999999999999'",
     "{}", 400,
     "invalid args `onFrames` for command `start_remote_tap`: expected a Channel created by this "
     "page, found ",
     true},
    {"channel handle that is no text",
     "'start_remote_tap?args=' + encodeURIComponent("
     "JSON.stringify({onFrames: {id: 1}}))",
     "{}", 400,
     "invalid args `onFrames` for command `start_remote_tap`: expected a Channel created by this "
     "page, found ",
     true},
};

class HostilePageTest : public qvtest::PagesSuite {
 protected:
  static void SetUpTestSuite() {
    start_server();
    server().put(kProduct, kPage);
    server().put(kForeign, kPage);
  }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override { start_program({"app.quorvane.com", "other.example.org"}); }

  Outcome hit(const Case& c) {
    return driver_->eval(std::string("return await window.hit(") + c.path + ", " + c.init + ");",
                         std::chrono::seconds(30));
  }

  // The program still answers a call made the ordinary way, from the product page.
  void still_answers() {
    ASSERT_FALSE(driver_->app().finished());
    ASSERT_TRUE(driver_->load(kProduct));
    const Outcome o = driver_->eval("return await window.__QUORVANE__.invoke('app.version');");
    ASSERT_TRUE(o.resolved()) << o;
    EXPECT_EQ(o.value, "0.1.4");
  }
};

// A foreign page is refused from the request's head alone, whatever its body; a name that is not
// UTF-8 gets its fixed text.
TEST_F(HostilePageTest, AForeignPageIsRefusedWhateverItSends) {
  ASSERT_TRUE(driver_->load(kForeign));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = hit(c);
    ASSERT_TRUE(o.resolved()) << o;
    ASSERT_EQ(o.value[0], 400) << o;
    const auto text = nlohmann::json::parse(o.value[1].get<std::string>(), nullptr, false);
    ASSERT_TRUE(text.is_string()) << o;
    const std::string answer = text.get<std::string>();
    if (c.product_answer == "Command name is not valid UTF-8") {
      EXPECT_EQ(answer, c.product_answer);
    } else {
      EXPECT_TRUE(answer.starts_with("Command ") && answer.ends_with(" not allowed by ACL"))
          << answer;
    }
    ASSERT_FALSE(driver_->app().finished());
  }
  still_answers();
}

// A product page may call, and gets the answer its URL asks for: no body is read, arguments
// past the bound and forged channels are refused.
TEST_F(HostilePageTest, AProductPageGetsAnAnswerToEachRequest) {
  ASSERT_TRUE(driver_->load(kProduct));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = hit(c);
    ASSERT_TRUE(o.resolved()) << o;
    EXPECT_EQ(o.value[0], c.product_status) << o;
    const auto text = nlohmann::json::parse(o.value[1].get<std::string>(), nullptr, false);
    ASSERT_TRUE(text.is_string()) << o;
    if (c.product_prefix) {
      EXPECT_TRUE(text.get<std::string>().starts_with(c.product_answer)) << text;
    } else {
      EXPECT_EQ(text, c.product_answer);
    }
    ASSERT_FALSE(driver_->app().finished());
  }
  still_answers();
}

}  // namespace
