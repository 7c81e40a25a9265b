// The whole Windows program under wine: quorvane-desktop.exe started from a folder of its own with
// the tests' stand-in runtime beside it as WebView2Loader.dll. The stand-in plays a page from a
// script (QV_STANDIN_SCRIPT) and writes down what the program did (QV_STANDIN_OUT); the window,
// the tray, the sound endpoints (wine's, on the test environment's PulseAudio daemon), the data
// folders and the exit code are the real ones.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOwn = "https://quorvane.localhost";
constexpr const char* kVersion = "0.1.4";
constexpr const char* kAdvice =
    "install the Microsoft Edge WebView2 Runtime and start the program again";
constexpr const char* kReinstall = "the program's files are incomplete: install the program again";

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  fs::path path = raw != nullptr ? fs::path(raw) : fs::path();
  CoTaskMemFree(raw);
  return path;
}

fs::path roaming_folder() {
  return known_folder(FOLDERID_RoamingAppData) / L"com.quorvane.desktop";
}
fs::path profile_folder() {
  return known_folder(FOLDERID_LocalAppData) / L"com.quorvane.desktop" / L"WebView2";
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A dialog's texts as plain ASCII (the program's texts are), for comparing with expectations.
std::string ascii_texts_of(HWND dialog) {
  std::string out;
  for (wchar_t c : wine_test::texts_of(dialog)) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// One run of the program and what it left.
struct ProgramRun {
  DWORD code = 0;
  bool ended = false;              // within the time allowed
  std::string output;              // standard output and error, CR removed
  std::vector<std::string> boxes;  // the texts of the message boxes it showed
  json record = json::array();     // the stand-in's record

  // The record's entries for the host call `name`.
  std::vector<json> calls(std::string_view name) const {
    std::vector<json> found;
    for (const auto& e : record)
      if (e.value("call", "") == name) found.push_back(e);
    return found;
  }
  // What step `index` of the page script came to (its entry with `key`).
  json step(std::size_t index, const char* key) const {
    for (const auto& e : record)
      if (e.contains("step") && e["step"] == index && e.contains(key)) return e[key];
    return nullptr;
  }
};

// A folder with copies of the program and (unless `with_runtime` is false) the stand-in runtime.
class ProgramFolder {
 public:
  explicit ProgramFolder(bool with_runtime) : dir_("desktop") {
    fs::copy_file(wine_test::from_unix(QV_DESKTOP_EXE), exe());
    if (with_runtime)
      fs::copy_file(wine_test::from_unix(QV_STANDIN_DLL), dir_.root() / L"WebView2Loader.dll");
  }
  fs::path exe() const { return dir_.root() / L"quorvane-desktop.exe"; }

  // Starts the program with `script` as its page and waits for it to end (message boxes are
  // read and closed as a user would).
  ProgramRun run(const json& script, DWORD timeout_ms = 90000) const {
    const fs::path script_file = dir_.root() / L"page.json";
    const fs::path out_file = dir_.root() / L"record.json";
    std::ofstream(script_file, std::ios::binary) << script.dump();
    fs::remove(out_file);
    SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", script_file.c_str());
    SetEnvironmentVariableW(L"QV_STANDIN_OUT", out_file.c_str());

    ProgramRun run;
    PROCESS_INFORMATION process{};
    HANDLE read_end = nullptr;
    if (!wine_test::start_with_output(exe(), dir_.root(), process, read_end)) return run;
    std::set<HWND> seen;
    for (DWORD waited = 0; waited < timeout_ms; waited += 100) {
      const bool ended = WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0;
      wine_test::read_available(read_end, run.output);
      if (ended) {
        run.ended = true;
        break;
      }
      for (HWND box : wine_test::message_boxes_of(process.dwProcessId)) {
        if (!seen.insert(box).second) continue;  // still closing
        wine_test::wait_shown(box);
        run.boxes.push_back(ascii_texts_of(box));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      }
    }
    if (!run.ended) TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, 10000);
    GetExitCodeProcess(process.hProcess, &run.code);
    wine_test::read_available(read_end, run.output);
    CloseHandle(read_end);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::erase(run.output, '\r');
    run.record = json::parse(read_file(out_file), nullptr, false);
    if (!run.record.is_array()) run.record = json::array();
    SetEnvironmentVariableW(L"QV_STANDIN_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"QV_STANDIN_OUT", nullptr);
    return run;
  }

 private:
  wine_test::RecordingDir dir_;
};

json fetch(std::string uri, std::optional<std::string> origin, std::string body = "{}",
           std::string method = "POST") {
  json headers = json::object();
  if (origin) headers["Origin"] = *origin;
  headers["Content-Type"] = "text/plain;charset=UTF-8";
  return {{"do", "fetch"},
          {"uri", std::move(uri)},
          {"method", std::move(method)},
          {"headers", headers},
          {"body", std::move(body)}};
}

// A call as the bridge posts it from the current top-level document (number `id`).
json call(std::uint64_t id, const std::string& name, json args = json::object(),
          std::string channels = "") {
  json message = {{"call", id}, {"token", "tok1"}, {"name", name}, {"body", args.dump()}};
  if (!channels.empty()) message["channels"] = channels;
  return {{"do", "post"}, {"message", message}};
}

json go(const std::string& uri) {
  return {{"do", "navigate"}, {"uri", uri}};
}

const json kClose = {{"do", "close"}};

// One run carries the page's whole visit: the window, the launcher, the calls of every kind of
// caller, the decisions, a resize, and the close.
class DesktopProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ProgramFolder(true);
    json script = json::array();
    script.push_back({{"do", "window"}});                                               // 0
    script.push_back(fetch(std::string(kOwn) + "/unreachable.html", kOwn, "", "GET"));  // 1
    script.push_back(call(1, "list_tap_targets"));                                      // 2
    script.push_back(go("https://acme.quorvane.com/"));                                 // 3
    script.push_back(call(2, "list_tap_targets"));                                      // 4
    script.push_back(go("https://evil.example.com/acme.quorvane.com"));                 // 5
    script.push_back(call(3, "list_tap_targets"));                                      // 6
    script.push_back(go("about:blank"));                                                // 7
    script.push_back(call(4, "list_tap_targets"));                                      // 8
    script.push_back(go("http://acme.quorvane.com/"));                                  // 9
    script.push_back(call(5, "list_tap_targets"));                                      // 10
    script.push_back(go("https://team.halvory.com/room?x=1"));                          // 11
    script.push_back(call(6, "set_tray_state", {{"product", "halvory"}, {"status", "recording"}}));
    script.push_back(go(std::string(kOwn) + "/index.html"));                    // 13
    script.push_back(call(7, "app.version"));                                   // 14
    script.push_back(call(8, "no_such_command"));                               // 15
    script.push_back(call(9, "probe_tap_levels", {{"durMs", -1}}));             // 16
    script.push_back({{"do", "new_window"}, {"uri", "https://example.com/"}});  // 17
    script.push_back({{"do", "permission"}, {"kind", 2}});                      // 18
    script.push_back({{"do", "resize"}, {"width", 1200}, {"height", 900}});     // 19
    script.push_back({{"do", "resize"}, {"width", 200}, {"height", 200}});      // 20
    const json tap = {{"targetId", nullptr}, {"onFrames", "__QUORVANE_CHANNEL__:tok1:1"}};
    script.push_back(call(10, "start_remote_tap", tap, "tok1:1"));  // 21
    // A workspace that cannot be reached: our page stands in for it.
    script.push_back(
        {{"do", "navigate"}, {"uri", "https://acme.quorvane.com/"}, {"fail", 7}});  // 22
    script.push_back({{"do", "wait"}, {"ms", 300}});                                // 23
    script.push_back(call(11, "stop_remote_tap"));                                  // 24
    script.push_back(call(12, "probe_tap_levels", {{"durMs", 100}}));               // 25
    // The old road is closed: nothing answers a fetch of the former call endpoint.
    script.push_back(fetch("https://ipc.localhost/list_tap_targets", kOwn));  // 26
    // A foreign frame in the own page: the runtime runs the bridge's script there too, and what
    // the frame posts never reaches the program.
    const std::string frame = "https://evil.example.com/frame.html";
    script.push_back({{"do", "frame"}, {"uri", frame}});  // 27
    json from_frame = call(13, "list_tap_targets");
    from_frame["frame"] = frame;
    script.push_back(from_frame);  // 28
    script.push_back(kClose);
    // The marker of this version is in place: nothing is cleared at this start.
    fs::create_directories(roaming_folder());
    std::ofstream(roaming_folder() / "shell-version", std::ios::binary) << kVersion;
    run_ = new ProgramRun(folder_->run(script));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete folder_;
    std::error_code ec;
    fs::remove_all(roaming_folder(), ec);
  }
  static const ProgramRun& visit() { return *run_; }
  static json response(std::size_t step) { return run_->step(step, "response"); }
  static json answer(std::size_t step) { return run_->step(step, "answer"); }

  static ProgramFolder* folder_;
  static ProgramRun* run_;
};
ProgramFolder* DesktopProgram::folder_ = nullptr;
ProgramRun* DesktopProgram::run_ = nullptr;

TEST_F(DesktopProgram, ClosingTheWindowEndsWithZero) {
  EXPECT_TRUE(visit().ended);
  EXPECT_EQ(visit().code, 0u) << visit().output;
  EXPECT_TRUE(visit().boxes.empty());
  EXPECT_EQ(visit().calls("Close").size(), 1u);
}

TEST_F(DesktopProgram, TheWindowHasItsTitleIconAndMinimumSizeAndTheTrayItsWindow) {
  const json window = visit().step(0, "window");
  ASSERT_TRUE(window.is_object()) << visit().record.dump();
  EXPECT_EQ(window["title"], "Quorvane");
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["icon"], true);
  EXPECT_EQ(window["tray_window"], true);
  // 96 dpi under wine: the configured inner size is the client size, and the minimum inner size
  // with the window's frame is its minimum track size.
  EXPECT_EQ(window["client"], json::array({1200, 800})) << window.dump();
  const int frame_x = window["outer"][0].get<int>() - window["client"][0].get<int>();
  const int frame_y = window["outer"][1].get<int>() - window["client"][1].get<int>();
  EXPECT_EQ(window["min_track"], json::array({900 + frame_x, 600 + frame_y})) << window.dump();
  // Made smaller than its minimum by a program, the window keeps that minimum.
  const json small = visit().step(20, "window");
  EXPECT_EQ(small["outer"], small["min_track"]) << small.dump();
}

TEST_F(DesktopProgram, TheViewIsMadeInTheLocalProfileWithTheBridgeAndTheMessageRoad) {
  const auto environment = visit().calls("CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0]["apartment_sta"], true);
  EXPECT_EQ(fs::path(environment[0]["userDataFolder"].get<std::string>()), profile_folder());
  const auto scripts = visit().calls("AddScriptToExecuteOnDocumentCreated");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string bridge = scripts[0]["script"];
  EXPECT_NE(bridge.find("__QUORVANE__"), std::string::npos);
  EXPECT_NE(bridge.find("const road = 'message';"), std::string::npos);
  // Only the own origin's assets are intercepted; calls come as web messages.
  std::vector<std::string> filters;
  for (const auto& f : visit().calls("AddWebResourceRequestedFilter")) filters.push_back(f["uri"]);
  EXPECT_EQ(filters, (std::vector<std::string>{std::string(kOwn) + "/*"}));
  EXPECT_EQ(visit().calls("add_WebMessageReceived").size(), 1u);
  EXPECT_EQ(visit().step(26, "unmatched"), true);
}

TEST_F(DesktopProgram, TheLauncherIsRequestedFromTheOwnOrigin) {
  const auto navigations = visit().calls("Navigate");
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations[0]["uri"], std::string(kOwn) + "/index.html");
  const json asset = response(1);
  ASSERT_TRUE(asset.is_object());
  EXPECT_EQ(asset["status"], 200);
  EXPECT_EQ(asset["headers"]["Content-Type"].get<std::string>().rfind("text/html", 0), 0u)
      << asset.dump();
  EXPECT_FALSE(asset["body"].get<std::string>().empty());
}

// Every call is posted by the document the runtime names as its source: the same callers get the
// same answers as on Linux, where the engine's Origin header names them.
TEST_F(DesktopProgram, CallsAreAnsweredOrRefusedAsOnLinux) {
  struct Case {
    const char* name;
    std::size_t step;
    bool resolved;
    json value;  // null: checked below
  };
  const std::string refused = "Command list_tap_targets not allowed by ACL";
  const Case cases[] = {
      {"own origin", 2, true, nullptr},
      {"product subdomain over HTTPS", 4, true, nullptr},
      {"foreign site", 6, false, refused},
      {"opaque document", 8, false, refused},
      {"product subdomain over plain HTTP", 10, false, refused},
      {"tray from the second product", 12, true, nullptr},
      {"built-in", 14, true, kVersion},
      {"unknown command", 15, false, "Command no_such_command not allowed by ACL"},
      {"bad arguments", 16, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json a = answer(c.step);
    ASSERT_TRUE(a.is_object()) << visit().record.dump();
    EXPECT_EQ(a["resolved"], c.resolved) << a.dump();
    if (!c.value.is_null()) {
      EXPECT_EQ(a["value"], c.value);
    }
  }
  EXPECT_EQ(answer(12)["value"], nullptr);
  const std::string bad = answer(16)["value"];
  EXPECT_EQ(bad.rfind("invalid args `durMs` for command `probe_tap_levels`: ", 0), 0u) << bad;
}

TEST_F(DesktopProgram, AFramesMessagesNeverReachTheProgram) {
  EXPECT_EQ(visit().step(27, "frame_scripts"), 1);
  EXPECT_EQ(visit().step(28, "delivered"), false);
  EXPECT_TRUE(answer(28).is_null());
  for (const auto& e : visit().calls("ExecuteScript"))
    EXPECT_EQ(e["script"].get<std::string>().find("\"tok1\",13,"), std::string::npos);
}

// Wine's endpoints are the test environment's null sinks, named as the sound server names them.
TEST_F(DesktopProgram, TheEndpointListHasTheSoundServersSinks) {
  for (std::size_t step : {2u, 4u}) {
    const json targets = answer(step)["value"];
    ASSERT_TRUE(targets.is_array()) << targets;
    std::vector<std::string> names;
    int defaults = 0;
    for (const auto& t : targets) {
      names.push_back(t["name"]);
      EXPECT_FALSE(t["id"].get<std::string>().empty());
      defaults += t["is_default"].get<bool>() ? 1 : 0;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Speakers"), names.end()) << targets;
    EXPECT_NE(std::find(names.begin(), names.end(), "Headset"), names.end()) << targets;
    EXPECT_EQ(defaults, 1) << targets;
  }
}

TEST_F(DesktopProgram, NewWindowsAndPermissionsAreRefused) {
  EXPECT_EQ(visit().step(17, "handled"), true);
  EXPECT_TRUE(visit().calls("NewWindowArgs.put_NewWindow").empty());
  EXPECT_EQ(visit().step(18, "state"), 2);  // COREWEBVIEW2_PERMISSION_STATE_DENY
}

TEST_F(DesktopProgram, TheViewFillsTheWindowAfterAResize) {
  const json window = visit().step(19, "window");
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(window["outer"], json::array({1200, 900}));
  // The last bounds given before the next step are the client area's.
  json last;
  for (const auto& e : visit().record) {
    if (e.value("call", "") == "put_Bounds") last = e["bounds"];
    if (e.contains("step") && e["step"] == 19 && e.contains("window")) break;
  }
  EXPECT_EQ(last, json::array({0, 0, window["client"][0], window["client"][1]}));
}

// Wine has no loopback capture: the start fails with the system's text, as a real failure would
// reach the page, and nothing is delivered into the page.
TEST_F(DesktopProgram, ATapThatCannotStartIsRefusedWithTheSystemsTextAndSendsNothing) {
  const json r = answer(21);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["resolved"], false);
  const std::string text = r["value"];
  EXPECT_NE(text.find("0x88890003"), std::string::npos) << text;
  for (const auto& e : visit().calls("ExecuteScript"))
    EXPECT_EQ(e["script"].get<std::string>().find("__deliver"), std::string::npos);
}

// ---- start-up and ending

struct StartCase {
  const char* name;
  std::optional<std::string> marker;  // the shell-version file before the start
  std::vector<std::pair<const wchar_t*, const wchar_t*>> runtime;  // the stand-in's settings
  bool cleared;              // the profile's data is gone afterwards
  std::string marker_after;  // the shell-version file afterwards
  int runtime_clearings;     // calls of the runtime's clearing
  int environments;          // environments made
};

// The marker names the new version only once the old browsing data is really gone: through the
// runtime's own clearing where it has one, else by removing the profile's folder once nothing
// holds it any more.
TEST(DesktopProgramStart, TheMarkerIsWrittenAndAVersionChangeClearsTheProfile) {
  const std::pair<const wchar_t*, const wchar_t*> old_runtime{L"QV_STANDIN_NO_PROFILE", L"1"};
  const StartCase cases[] = {
      {"first start", std::nullopt, {}, false, kVersion, 0, 1},
      {"same version", kVersion, {}, false, kVersion, 0, 1},
      {"another version", "0.1.3", {}, true, kVersion, 1, 1},
      {"another version, clearing interrupted",
       "0.1.3",
       {{L"QV_STANDIN_CLEAR", L"abort"}},
       false,
       "0.1.3",
       1,
       1},
      {"another version, runtime without the call", "0.1.3", {old_runtime}, true, kVersion, 0, 2},
      {"another version, folder held for a while by a previous instance",
       "0.1.3",
       {old_runtime, {L"QV_STANDIN_HOLD_PROFILE_MS", L"1500"}},
       true,
       kVersion,
       0,
       2},
      {"another version, folder held past the limit",
       "0.1.3",
       {old_runtime, {L"QV_STANDIN_HOLD_PROFILE_MS", L"40000"}},
       false,
       "0.1.3",
       0,
       2},
  };
  ProgramFolder folder(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(roaming_folder(), ec);
    fs::remove_all(profile_folder(), ec);
    if (c.marker) {
      fs::create_directories(roaming_folder());
      std::ofstream(roaming_folder() / "shell-version", std::ios::binary) << *c.marker;
    }
    fs::create_directories(profile_folder() / "Default");
    std::ofstream(profile_folder() / "Default" / "Cookies", std::ios::binary) << "kept?";
    for (const auto& [name, value] : c.runtime) SetEnvironmentVariableW(name, value);
    const ProgramRun run = folder.run(json::array({kClose}));
    for (const auto& [name, value] : c.runtime) SetEnvironmentVariableW(name, nullptr);
    EXPECT_EQ(run.code, 0u) << run.output;
    EXPECT_EQ(read_file(roaming_folder() / "shell-version"), c.marker_after);
    if (c.cleared || c.marker_after == kVersion) {
      EXPECT_EQ(fs::exists(profile_folder() / "Default" / "Cookies"), !c.cleared);
    }
    EXPECT_EQ(run.calls("ClearBrowsingDataAll").size(),
              static_cast<std::size_t>(c.runtime_clearings));
    EXPECT_EQ(run.calls("CreateCoreWebView2EnvironmentWithOptions").size(),
              static_cast<std::size_t>(c.environments))
        << run.record.dump();
    // The first page loads only after the clearing has finished.
    std::size_t cleared_at = 0, navigated_at = 0;
    for (std::size_t i = 0; i < run.record.size(); ++i) {
      if (run.record[i].value("event", "") == "browsing data cleared") cleared_at = i;
      if (run.record[i].value("call", "") == "Navigate" && navigated_at == 0) navigated_at = i;
    }
    ASSERT_NE(navigated_at, 0u) << run.record.dump();
    if (c.runtime_clearings > 0) {
      EXPECT_LT(cleared_at, navigated_at);
    }
  }
  std::error_code ec;
  fs::remove_all(profile_folder(), ec);
  fs::remove_all(roaming_folder(), ec);
}

struct EndCase {
  const char* name;
  bool with_loader;
  bool runtime;
  json script;
  DWORD code;
  std::string text;  // what standard error and the message box say
};

TEST(DesktopProgramEnd, FailuresEndWith101AndSaySoAndOneCrashIsReloaded) {
  const json crash = {{"do", "crash"}, {"kind", 1}};  // a renderer ended
  const json browser_gone = {{"do", "crash"}, {"kind", 0}};
  const EndCase cases[] = {
      {"no loader", false, true, json::array({kClose}), 101,
       "WebView2Loader.dll could not be loaded"},
      {"no runtime", true, false, json::array({kClose}), 101, "the WebView2 runtime was not found"},
      {"browser process ended", true, true, json::array({browser_gone}), 101,
       "the web view's browser process ended unexpectedly"},
      {"renderer keeps ending", true, true, json::array({crash, crash, crash, crash}), 101,
       "the page's renderer process keeps ending"},
      {"renderer ended once", true, true, json::array({crash, kClose}), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFolder folder(c.with_loader);
    if (!c.runtime) SetEnvironmentVariableW(L"QV_STANDIN_NO_RUNTIME", L"1");
    const ProgramRun run = folder.run(c.script);
    SetEnvironmentVariableW(L"QV_STANDIN_NO_RUNTIME", nullptr);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.code, c.code) << run.output;
    if (c.code == 0) {
      EXPECT_EQ(run.calls("Reload").size(), 1u);
      EXPECT_TRUE(run.boxes.empty());
      continue;
    }
    EXPECT_TRUE(run.output.starts_with("error while running Quorvane desktop: ")) << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes[0].find(c.text), std::string::npos) << run.boxes[0];
    // Each missing piece gets the advice that mends it: the runtime is the user's to install,
    // the loader comes with the program.
    if (!c.runtime) {
      EXPECT_NE(run.output.find(kAdvice), std::string::npos);
      EXPECT_NE(run.boxes[0].find(kAdvice), std::string::npos);
    }
    if (!c.with_loader) {
      EXPECT_NE(run.output.find(kReinstall), std::string::npos) << run.output;
      EXPECT_NE(run.boxes[0].find(kReinstall), std::string::npos) << run.boxes[0];
      EXPECT_EQ(run.output.find("WebView2 Runtime"), std::string::npos) << run.output;
    }
  }
}

// The runtime's error status is a number this build cannot read: the failure counts as "no
// answer", and the core's page for an unreachable workspace, from the own origin, takes its place.
TEST_F(DesktopProgram, AWorkspaceThatCannotBeReachedGetsOurPage) {
  const auto navigations = visit().calls("Navigate");
  ASSERT_GE(navigations.size(), 2u) << visit().record.dump();
  const std::string page = navigations.back()["uri"];
  EXPECT_EQ(
      page.rfind(std::string(kOwn) + "/unreachable.html?url=https%3A%2F%2Facme.quorvane.com%2F"
                                     "&reason=no-answer&details=",
                 0),
      0u)
      << page;
  EXPECT_NE(page.find("status%207"), std::string::npos) << page;
}

// The rest of the five commands: stopping with no tap running is done at once, and a probe
// answers a list of levels of listed endpoints (wine has no peak meters, and an endpoint whose
// meter cannot be read is left out: under wine the list is empty).
TEST_F(DesktopProgram, StopAndProbeAnswerOnWinesEndpoints) {
  EXPECT_EQ(answer(24), (json{{"resolved", true}, {"value", nullptr}}));
  ASSERT_EQ(answer(25)["resolved"], true) << answer(25).dump();
  const json levels = answer(25)["value"];
  ASSERT_TRUE(levels.is_array()) << levels;
  std::vector<std::string> listed;
  for (const auto& t : answer(2)["value"]) listed.push_back(t["id"]);
  for (const auto& l : levels) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), l["id"].get<std::string>()), listed.end());
    EXPECT_GE(l["peak"].get<double>(), 0.0);
  }
}

}  // namespace
