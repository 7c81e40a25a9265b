// The launcher page in a real WebKitGTK view: views, texts, normalisation, the remembered
// workspace across restarts, "switch", Escape, the error line, the footer version and the offline
// font fallback. Built with the test domains quorvane.test / halvory.test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "launcher_view.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;

const std::string kBase = QV_TEST_BASE;
const std::string kSecond = QV_TEST_SECOND;
constexpr const char* kInvalid = R"("Enter a valid workspace name.")";

// A JS string literal (JSON string) for `s`.
std::string js(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string output_dir() {
  fs::create_directories(QV_TEST_OUTPUT_DIR);
  return QV_TEST_OUTPUT_DIR;
}

class LauncherPage : public testing::Test {
 protected:
  void SetUp() override {
    // Inside the test environment's private data folder where there is one: the engine may
    // still write a little after the view is gone, and that folder goes as a whole at the end.
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string pattern = std::string(data ? data : "/tmp") + "/qv-launcher.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    profile_ = pattern;
  }
  void TearDown() override {
    view_.reset();
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
  }

  // A new window on the same profile: what a restart of the program sees.
  LauncherView& start(const std::string& query = "", const std::string& bridge = "") {
    view_.reset();
    view_ = std::make_unique<LauncherView>(ViewOptions{profile_, bridge});
    view_->open(query);
    return *view_;
  }

  std::string stored() { return view_->eval("return localStorage.getItem('quorvane.workspace');"); }
  bool prompt_shown() {
    return view_->eval(
               "return !document.getElementById('prompt').classList.contains('hidden') && "
               "document.getElementById('connecting').classList.contains('hidden');") == "true";
  }
  bool connecting_shown() {
    return view_->eval(
               "return document.getElementById('prompt').classList.contains('hidden') && "
               "!document.getElementById('connecting').classList.contains('hidden');") == "true";
  }
  std::string text(const char* id) {
    return view_->eval(std::string("return document.getElementById('") + id + "').textContent;");
  }
  std::string input() { return view_->eval("return document.getElementById('workspace').value;"); }
  void clear_input() { view_->eval("document.getElementById('workspace').value = '';"); }
  // Waits (up to 15 s, far longer than the page's delay) for the page to leave; true when it
  // left once, for `uri`.
  bool left_for(const std::string& uri) {
    for (int i = 0; i < 600 && view_->navigations().empty(); ++i) view_->pump(25);
    return view_->navigations() == std::vector<std::string>{uri};
  }

  // A time in the page's milliseconds.
  double page_time(const std::string& expression) {
    const std::string value = view_->eval("return " + expression + ";");
    try {
      return std::stod(value);
    } catch (const std::exception&) {
      ADD_FAILURE() << expression << " gave " << value;
      return 0;
    }
  }

  std::string profile_;
  std::unique_ptr<LauncherView> view_;
};

TEST_F(LauncherPage, MarkupTextsAndIds) {
  // Both views start hidden in the markup: only the logo and the footer show before the script
  // has chosen one.
  const std::string page = read_page();
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<section id="prompt" class="hidden">)")));
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<section id="connecting" class="hidden">)")));
  EXPECT_EQ(page.find("@QV_"), std::string::npos) << "a setting was left unreplaced";

  start();
  struct Case {
    const char* what;
    std::string expression;
    std::string want;
  };
  const Case cases[] = {
      {"title", "document.title", R"("Quorvane")"},
      {"language", "document.documentElement.lang", R"("en")"},
      {"viewport", "document.querySelector('meta[name=viewport]').content",
       R"("width=device-width, initial-scale=1")"},
      {"heading", "document.querySelector('#prompt h1').textContent", R"("Open your workspace")"},
      {"prompt line", "document.querySelector('#prompt p').textContent",
       R"("Enter your Quorvane workspace to sign in.")"},
      {"form holds field, button, error",
       "['workspace','go','err'].every(id => document.getElementById('form')"
       ".contains(document.getElementById(id)))",
       "true"},
      {"input name", "document.getElementById('workspace').name", R"("workspace")"},
      {"placeholder", "document.getElementById('workspace').placeholder", R"("yourcompany")"},
      {"label", "document.getElementById('workspace').getAttribute('aria-label')",
       R"("Workspace")"},
      {"typing aids off",
       "[...['autocapitalize','autocorrect','spellcheck']].map(a => "
       "document.getElementById('workspace').getAttribute(a)).join()",
       R"("off,off,false")"},
      {"suffix", "document.getElementById('workspace').nextElementSibling.textContent",
       js("." + kBase)},
      {"button", "document.getElementById('go').textContent", R"("Continue")"},
      {"button submits", "document.getElementById('go').type", R"("submit")"},
      {"error line empty", "document.getElementById('err').textContent", R"("")"},
      {"connecting heading", "document.querySelector('#connecting h1').textContent",
       R"("Opening your workspace")"},
      {"connecting line", "document.getElementById('target').parentElement.textContent",
       R"("Connecting to ")"},
      {"target is bold", "document.getElementById('target').tagName", R"("B")"},
      {"switch", "document.getElementById('switch').textContent", R"("Use a different workspace")"},
      {"footer without bridge", "document.querySelector('footer').textContent",
       R"("Quorvane Desktop ")"},
      {"version slot ends the footer", "document.querySelector('footer').lastElementChild.id",
       R"("appver")"},
      {"logo hidden from assistive technology",
       "document.querySelector('.logo').getAttribute('aria-hidden')", R"("true")"},
      {"logo bars",
       "[...document.querySelectorAll('.logo rect')].map(r => r.getAttribute('height')).join()",
       R"("6,14,23,12,5")"},
      {"prompt shown, input focused", "document.activeElement.id", R"("workspace")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(view_->eval("return " + c.expression + ";"), c.want);
  }
}

TEST_F(LauncherPage, Presentation) {
  start();
  struct Case {
    const char* selector;
    const char* property;
    const char* want;
  };
  // The window is 1200 pixels wide, so the card is at its 400-pixel cap.
  const Case cases[] = {
      {".card", "width", "400px"},
      {".card", "border-top-left-radius", "22px"},
      {".card", "padding-top", "36px"},
      {".card", "padding-left", "30px"},
      {".card", "text-align", "center"},
      {"body", "font-size", "15px"},
      {"body", "background-color", "rgb(244, 242, 251)"},
      {"body", "color", "rgb(46, 42, 68)"},
      {".logo", "width", "60px"},
      {".logo", "border-top-left-radius", "18px"},
      {"#prompt h1", "font-size", "21px"},
      {"#prompt h1", "font-weight", "800"},
      {"#prompt p", "font-size", "14px"},
      {"#prompt p", "color", "rgb(117, 110, 144)"},
      {".field", "border-top-color", "rgb(201, 79, 123)"},  // focused
      {"#workspace", "font-size", "16px"},
      {"#workspace", "font-weight", "600"},
      {".suffix", "flex-shrink", "0"},
      {"#go", "margin-top", "18px"},
      {"#go", "color", "rgb(255, 255, 255)"},
      {"#go", "font-weight", "700"},
      {"#err", "color", "rgb(201, 42, 42)"},
      {"#err", "font-size", "13px"},
      {"footer", "font-size", "12px"},
      {"footer", "color", "rgb(155, 149, 181)"},
      {"footer", "margin-top", "22px"},
      {"#switch", "font-size", "13px"},
      {"#switch", "text-decoration-line", "underline"},
      {".spinner", "animation-duration", "0.8s"},
      {".spinner", "border-top-color", "rgb(201, 79, 123)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.property);
    EXPECT_EQ(view_->eval(std::string("return getComputedStyle(document.querySelector('") +
                          c.selector + "')).getPropertyValue('" + c.property + "');"),
              js(c.want));
  }
  // The frosted card: translucent white over the page's own background, blurred and saturated
  // where it lies behind the card.
  const struct {
    const char* pseudo;
    const char* property;
    const char* want;
  } frosted[] = {
      {"::after", "background-color", "rgba(255, 255, 255, 0.72)"},
      {"::before", "filter", "blur(20px) saturate(1.3)"},
  };
  for (const auto& c : frosted) {
    SCOPED_TRACE(std::string(".card") + c.pseudo + " " + c.property);
    EXPECT_EQ(
        view_->eval(std::string("return getComputedStyle(document.querySelector('.card'), '") +
                    c.pseudo + "').getPropertyValue('" + c.property + "');"),
        js(c.want));
  }
  // The backdrop repeats the page's background (checked below), each of its layers fixed to the
  // window, so that it lines up with what lies behind the card.
  EXPECT_EQ(view_->eval("return getComputedStyle(document.querySelector('.card'), '::before')"
                        ".getPropertyValue('background-attachment').split(', ')"
                        ".every(v => v === 'fixed');"),
            "true");

  EXPECT_EQ(view_->eval("const s = (e) => getComputedStyle(document.querySelector(e), '::before')"
                        ".backgroundImage; return getComputedStyle(document.body).backgroundImage"
                        " === s('.card');"),
            "true");
  // The error line keeps its room while empty, so the card does not jump when it fills.
  EXPECT_EQ(
      view_->eval("return document.getElementById('err').getBoundingClientRect().height > 15;"),
      "true");
  // Only the input's text can be selected.
  EXPECT_EQ(view_->eval("return getComputedStyle(document.body).webkitUserSelect;"), R"("none")");
  EXPECT_EQ(view_->eval(
                "return getComputedStyle(document.getElementById('workspace')).webkitUserSelect;"),
            R"("text")");
}

TEST_F(LauncherPage, Normalize) {
  start();
  struct Case {
    const char* name;
    std::string raw;  // a JS expression
    std::string want;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  const Case cases[] = {
      {"capitals and spaces", js("  AcMe  "), js("acme." + kBase)},
      {"tab and newline", js("\tacme\n"), js("acme." + kBase)},
      {"digits and inner hyphen", js("team-42"), js("team-42." + kBase)},
      {"trailing hyphen admitted", js("acme-"), js("acme-." + kBase)},
      {"name and dot", js("acme."), js("acme." + kBase)},
      {"host of another domain", js("acme.example.org"), js("acme." + kBase)},
      {"http scheme", js("http://acme"), js("acme." + kBase)},
      {"path dropped", js("acme/settings"), js("acme." + kBase)},
      {"full host", js("acme." + kBase), js("acme." + kBase)},
      {"deeper full host", js("eu.acme." + kBase), js("eu.acme." + kBase)},
      {"second product host", js("team." + kSecond), js("team." + kSecond)},
      {"second product with scheme", js("https://team." + kSecond), js("team." + kSecond)},
      {"second product with scheme and path", js("HTTPS://Team." + kSecond + "/rooms/1?x=1"),
       js("team." + kSecond)},
      {"second product with path", js("team." + kSecond + "/"), js("team." + kSecond)},
      {"base alone", js(kBase), js(kBase)},
      {"second base alone", js(kSecond), js(kSecond)},
      {"63 characters", js(l63), js(l63 + "." + kBase)},
      {"64 characters", js(l64), "null"},
      {"leading hyphen", js("-acme"), "null"},
      {"underscore", js("ac_me"), "null"},
      {"empty", js(""), "null"},
      {"spaces only", js("   "), "null"},
      {"scheme only", js("https://"), "null"},
      {"other scheme", js("ftp://acme"), "null"},
      {"non-ASCII letter", js("\xc3\xa9quipe"), "null"},
      {"bad first label", js("a_b.example.org"), "null"},
      {"no text", "undefined", "null"},
      {"null", "null", "null"},
      // A full host is taken as typed only when it is DNS labels alone; otherwise the first
      // label leads to the first product, as for any other host.
      {"query before the domain", js("evil.example?." + kBase), js("evil." + kBase)},
      {"fragment before the domain", js("evil.example#." + kBase), js("evil." + kBase)},
      {"backslash before the domain", js("evil.example\\." + kBase), js("evil." + kBase)},
      {"user info", js("evil.example@x." + kSecond), js("evil." + kBase)},
      {"port inside", js("evil.example:443." + kSecond), js("evil." + kBase)},
      {"empty label", js("acme.." + kBase), js("acme." + kBase)},
      {"bad label in full host", js("a_b." + kSecond), "null"},
      {"hyphen label in full host", js("-x." + kBase), "null"},
      {"space inside", js("evil example." + kBase), "null"},
      // Labels that are no valid host: the address would not parse, so nothing could open.
      {"invalid punycode", js("xn--a"), "null"},
      {"invalid punycode in full host", js("xn--a." + kBase), "null"},
      {"invalid punycode deeper", js("eu.xn--a." + kSecond), "null"},
      {"valid punycode", js("xn--bcher-kva"), js("xn--bcher-kva." + kBase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view_->eval("return normalize(" + c.raw + ");"), c.want) << c.raw;
  }
}

TEST_F(LauncherPage, SubmitRemembersAndLeaves) {
  start();
  ASSERT_TRUE(prompt_shown());
  // The focus is in the input from the start: typing goes there without a click.
  view_->type("  AcMe ");
  view_->press(GDK_KEY_Return);
  ASSERT_TRUE(
      view_->wait_for("!document.getElementById('connecting').classList.contains('hidden')", 5000));
  EXPECT_TRUE(connecting_shown());
  EXPECT_EQ(text("target"), js("acme." + kBase));
  EXPECT_EQ(stored(), js("acme." + kBase));
  EXPECT_TRUE(left_for("https://acme." + kBase + "/"));
}

TEST_F(LauncherPage, HostileHostLeadsToProductSubdomain) {
  start();
  view_->type("evil.example?." + kBase);
  view_->press(GDK_KEY_Return);
  EXPECT_TRUE(left_for("https://evil." + kBase + "/"));
  EXPECT_EQ(stored(), js("evil." + kBase));
}

TEST_F(LauncherPage, RememberedAcrossRestartUntilSwitch) {
  start();
  view_->type("team." + kSecond);
  view_->press(GDK_KEY_Return);
  ASSERT_TRUE(left_for("https://team." + kSecond + "/"));

  // Next start: straight to the connecting view with the stored host, then away.
  start();
  EXPECT_TRUE(connecting_shown());
  EXPECT_EQ(text("target"), js("team." + kSecond));
  EXPECT_TRUE(left_for("https://team." + kSecond + "/"));

  // Sent back with "switch" (no value): the prompt, the remembered host forgotten.
  start("?switch");
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(stored(), "null");
  EXPECT_EQ(view_->eval("return document.activeElement.id;"), R"("workspace")");
  view_->pump(1800);
  EXPECT_TRUE(view_->navigations().empty());

  start();
  EXPECT_TRUE(prompt_shown());

  // "switch" with a value, among other parameters, works the same.
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  ASSERT_TRUE(left_for("https://acme." + kBase + "/"));
  start("?from=app&switch=1");
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(stored(), "null");
}

TEST_F(LauncherPage, AStoredHostThatCannotOpenIsForgotten) {
  for (const std::string& host :
       std::vector<std::string>{"xn--a." + kBase, "evil.example?." + kBase, "acme.example.org"}) {
    SCOPED_TRACE(host);
    start();
    view_->eval("localStorage.setItem('quorvane.workspace', " + js(host) + ");");
    start();
    EXPECT_TRUE(prompt_shown());
    EXPECT_EQ(stored(), "null");
    view_->pump(1800);
    EXPECT_TRUE(view_->navigations().empty());
  }
  // Typing the same gets the error line, not the connecting view.
  start();
  view_->type("xn--a");
  view_->press(GDK_KEY_Return);
  view_->pump(200);
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(text("err"), js("Enter a valid workspace name."));
  EXPECT_EQ(stored(), "null");
}

TEST_F(LauncherPage, UseDifferentWorkspaceForgets) {
  start();
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  ASSERT_TRUE(connecting_shown());
  view_->eval("document.getElementById('switch').click();");
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(input(), R"("")");
  EXPECT_EQ(text("err"), R"("")");
  EXPECT_EQ(stored(), "null");
  EXPECT_EQ(view_->eval("return document.activeElement.id;"), R"("workspace")");
  // The page's timer started with the Enter key; a click later than the delay proves nothing.
  const double late = page_time("__clicks.at(-1) - __keydowns.findLast(k => k[0] === 'Enter')[1]");
  if (late >= 1500) GTEST_SKIP() << "the click reached the page only after " << late << " ms";
  view_->pump(1800);
  EXPECT_TRUE(view_->navigations().empty()) << view_->navigations().front();
}

TEST_F(LauncherPage, EscapeWithinDelayReturnsToPrompt) {
  start();
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  ASSERT_TRUE(left_for("https://acme." + kBase + "/"));

  start();
  ASSERT_TRUE(connecting_shown());
  view_->press(GDK_KEY_Escape);
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(input(), R"("")");
  EXPECT_EQ(stored(), "null");
  // The page's timer started after the page's time origin; Escape later than the delay from
  // there proves nothing.
  const double late = page_time("__keydowns.findLast(k => k[0] === 'Escape')[1]");
  if (late >= 1500) GTEST_SKIP() << "Escape reached the page only after " << late << " ms";
  view_->pump(1800);
  EXPECT_TRUE(view_->navigations().empty());

  start();
  EXPECT_TRUE(prompt_shown());
}

TEST_F(LauncherPage, ErrorLineAndEscapeOnPrompt) {
  start();
  const std::string l64(64, 'a');
  for (const std::string& typed :
       {std::string(""), std::string("-acme"), std::string("ac_me"), l64}) {
    SCOPED_TRACE("typed: " + typed);
    clear_input();
    view_->type(typed);
    view_->press(GDK_KEY_Return);
    EXPECT_EQ(text("err"), kInvalid);
    EXPECT_TRUE(prompt_shown());
    EXPECT_EQ(stored(), "null");
  }
  // Escape on the prompt changes nothing: text, error line and view stay.
  view_->press(GDK_KEY_Escape);
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(input(), js(l64));
  EXPECT_EQ(text("err"), kInvalid);
  view_->snapshot(output_dir() + "/launcher-error.png");
  view_->pump(1800);
  EXPECT_TRUE(view_->navigations().empty());

  // A valid name after an error goes on as usual.
  clear_input();
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  EXPECT_TRUE(left_for("https://acme." + kBase + "/"));
}

// Stand-ins for the program's bridge, recording the calls the page makes.
std::string bridge(const std::string& invoke_body) {
  return "window.__calls = []; window.__QUORVANE__ = { invoke(name, args) { "
         "window.__calls.push([name, args]); " +
         invoke_body + " } };";
}

TEST_F(LauncherPage, FooterVersion) {
  struct Case {
    const char* name;
    std::string script;
    std::string want_footer;
  };
  const Case cases[] = {
      {"no bridge", "", R"("Quorvane Desktop ")"},
      {"version", bridge("return Promise.resolve('0.1.4');"), R"("Quorvane Desktop v0.1.4")"},
      {"empty version", bridge("return Promise.resolve('');"), R"("Quorvane Desktop ")"},
      {"refused", bridge("return Promise.reject('Command app.version not allowed by ACL');"),
       R"("Quorvane Desktop ")"},
      {"throws", bridge("throw new Error('broken');"), R"("Quorvane Desktop ")"},
      {"not a text", bridge("return Promise.resolve({version: '1'});"), R"("Quorvane Desktop ")"},
      {"no invoke", "window.__calls = []; window.__QUORVANE__ = {};", R"("Quorvane Desktop ")"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->set_document_start_script(c.script);
    view_->open();
    // Let the page's version request settle before reading the footer.
    view_->pump(100);
    EXPECT_EQ(view_->eval("return document.querySelector('footer').textContent;"), c.want_footer);
    EXPECT_TRUE(prompt_shown()) << "the page works whatever the bridge does";
    if (c.script.find("invoke(") != std::string::npos) {
      EXPECT_EQ(view_->eval("return window.__calls;"), R"([["app.version",{}]])");
    }
  }
  // The version is the only thing the page ever asks of the program, also across a submission
  // and a switch.
  start("", bridge("return Promise.resolve('0.1.4');"));
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  view_->eval("document.getElementById('switch').click();");
  EXPECT_EQ(view_->eval("return window.__calls;"), R"([["app.version",{}]])");
}

TEST_F(LauncherPage, WorksWithoutStorage) {
  // Storage refused (as a browser with storage disabled does): nothing is remembered, the page
  // still opens the workspace for this run.
  const std::string refuse =
      "Object.defineProperty(window, 'localStorage', { get() { throw new DOMException("
      "'storage refused', 'SecurityError'); } });";
  start("", refuse);
  EXPECT_TRUE(prompt_shown());
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  EXPECT_EQ(text("target"), js("acme." + kBase));
  view_->eval("document.getElementById('switch').click();");
  EXPECT_TRUE(prompt_shown());
  view_->type("acme");
  view_->press(GDK_KEY_Return);
  EXPECT_TRUE(left_for("https://acme." + kBase + "/"));

  view_->open("?switch");
  EXPECT_TRUE(prompt_shown());
  EXPECT_EQ(view_->eval("return document.activeElement.id;"), R"("workspace")");
}

TEST_F(LauncherPage, PaintsWithoutWebFontAndScreenshots) {
  start("", bridge("return Promise.resolve('0.1.4');"));
  // The font service never answers (the proxy holds every connection), yet the page is laid out
  // and painted with the system fonts.
  EXPECT_EQ(view_->eval("return await new Promise(r => requestAnimationFrame(() => "
                        "requestAnimationFrame(() => r(document.getElementById('font').media))));"),
            R"("print")");
  // The style sheet was asked for (and is still outstanding).
  const std::string connect = std::string("CONNECT ") + QV_TEST_FONT_HOST + ":443";
  for (int i = 0; i < 400 && view_->proxy().received().find(connect) == std::string::npos; ++i)
    view_->pump(25);
  EXPECT_NE(view_->proxy().received().find(connect), std::string::npos)
      << view_->proxy().received();
  view_->pump(200);  // the version arrives
  auto shot = view_->pixels();
  ASSERT_TRUE(shot.has_value());
  // The Continue button, drawn in the rose gradient, is on screen.
  const std::string rect = view_->eval(
      "const r = document.getElementById('go').getBoundingClientRect();"
      "return [Math.round(r.left + 8), Math.round(r.top + r.height / 2)];");
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(rect.c_str(), "[%d,%d]", &x, &y), 2) << rect;
  const auto [r, g, b] = shot->at(x, y);
  EXPECT_GT(r, 180);
  EXPECT_LT(g, 140);
  EXPECT_GT(b, 100);
  EXPECT_TRUE(view_->snapshot(output_dir() + "/launcher-prompt.png"));

  view_->type("acme");
  view_->press(GDK_KEY_Return);
  EXPECT_TRUE(view_->snapshot(output_dir() + "/launcher-connecting.png"));
}

}  // namespace
}  // namespace launcher_test
