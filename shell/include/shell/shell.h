#pragma once
// The application: a builder that collects facilities, managed state, command handlers and the
// setup hook, and the running application built from it and a configuration.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/navigation.h"
#include "shell/state.h"

namespace shell {

using base::Result;

// Takes a call (true) and answers it through the invocation, or leaves it (false).
using CommandHandler = std::function<bool(Invocation&)>;
// Called once on the main thread after the configured windows exist. An error ends start-up.
using SetupHook = std::function<Result<void>(AppHandle&)>;
// Whether `command` may be called from a page of `origin` (the engine-set Origin of the calling
// frame, e.g. "shell://app" or "https://a.example.com") shown in the window `window_label`.
using AccessCheck = std::function<bool(std::string_view command, std::string_view window_label,
                                       std::string_view origin)>;

struct Asset {
  std::string bytes;
  std::string mime_type;
};
// Looks up a path of the own origin ("/index.html", "/", "/a/b"); nullopt when nothing answers.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// A plugin-like facility: initialised in registration order when the application is built; the
// built-in commands it brings are answered before the command handlers see a call.
struct Facility {
  std::string name;
  std::function<void(AppHandle&)> init;  // may be empty
  std::vector<std::pair<std::string, CommandHandler>> commands;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  // Relative to the own origin ("index.html") or an absolute URL.
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool file_drop = true;
  std::optional<Icon> icon{};
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string bundle_type = "unknown";
};

// The names pages see. Pages are written against them, so a program sets the ones its pages use;
// the shell checks them when the application is built.
struct PageNames {
  // The bridge's global object (window.<global>: invoke, Channel): a JavaScript identifier.
  std::string global = "__SHELL__";
  // A second global with invoke and Channel only, defined unless the page has one of that name;
  // empty: none.
  std::string alias{};
  // How a Channel is written inside a call's arguments, "<channel_tag>:<document>:<id>":
  // letters, digits and '_'.
  std::string channel_tag = "__SHELL_CHANNEL__";
  // The event our own pages get on the window when the network changes while the page for an
  // unreachable address shows: letters, digits, '-' and '_'.
  std::string network_event = "shell-network-changed";
};

// The version of this shell, answered by "app.shell_version".
inline constexpr const char* kShellVersion = "0.1.0";

struct Config {
  AppInfo info;
  // The own origin is "<scheme>://<host>", served from `assets`.
  std::string scheme = "shell";
  std::string host = "app";
  PageNames page_names;
  std::vector<WindowConfig> windows;
  AssetLookup assets;
  AccessCheck access;
  // Browsing profile. Empty: $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Network settings for controlled environments (tests, benchmarks); the shipped program leaves
  // them empty and the system's settings apply.
  std::optional<std::string> proxy_url;
  struct TrustedCertificate {
    std::string host;
    std::string pem;
  };
  std::vector<TrustedCertificate> trusted_certificates;
  // Hosts reached without the proxy above (host names, "*.example.com", addresses).
  std::vector<std::string> proxy_ignore_hosts;
  // A window's navigation to a web page that has had no answer after this long is given up and
  // shown as not answering (our page for unreachable workspaces); zero leaves it to the engine.
  std::chrono::milliseconds navigation_timeout{30000};
  // The page shown in place of a remote page the main frame could not reach (HTML, shown under
  // the failed address). Empty, or nullopt from it: the engine's own error page.
  std::function<std::optional<std::string>(const NavigationFailure&)> error_page;
  // Show the own origin's "unreachable.html" (which the assets provide) in place of a remote page
  // the main frame could not reach, unless error_page gives a page.
  bool unreachable_page = false;
  // Linux: the folder of the shell's web-process extension, through which channel messages
  // reach pages without a script compiled for each. Empty: where the build tree and the package
  // put it beside the program (../lib/quorvane-desktop/web-extensions from the executable's
  // folder). When the folder has no extension, messages go as scripts.
  std::filesystem::path web_extensions_dir;
};

// The own origin as pages and the Origin header spell it.
[[nodiscard]] inline std::string own_origin(const Config& config) {
  return config.scheme + "://" + config.host;
}

class App : public AppHandle {
 public:
  // Runs the event loop on the calling (main) thread: creates the configured windows, calls the
  // setup hook, then dispatches events until exit() or the last window closes. Returns the exit
  // code (0 when the last window closed), or the setup hook's error. After start() it only runs
  // the loop.
  [[nodiscard]] virtual Result<int> run() = 0;

  // The same in steps, for hosts that drive the main loop themselves (tests, benchmarks):
  // start() creates the windows and calls the setup hook; afterwards `finished()` tells whether
  // the application has ended and `exit_code()` with which code.
  [[nodiscard]] virtual Result<void> start() = 0;
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual int exit_code() const = 0;

  [[nodiscard]] virtual const Config& config() const = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Facilities are initialised in the order registered.
  Builder& facility(Facility facility);
  // Registers managed state by type; a type registered twice keeps the first value.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    parts_.state.manage<T>(std::move(value));
    return *this;
  }
  // Handlers are asked in the order registered, after the built-in commands.
  Builder& handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // Makes the tray facility (shell/tray.h) once the application exists; AppHandle::tray() answers
  // what it made.
  Builder& tray(std::function<std::shared_ptr<TrayFacility>(AppHandle&)> factory);

  // Creates the runtime (display connection, web engine context, own origin, page bridge) and
  // initialises the facilities. Must be called on the main thread. Fails with the reason, e.g.
  // when no display can be opened.
  [[nodiscard]] Result<std::unique_ptr<App>> build(Config config) &&;

  // For the backend.
  struct Parts {
    std::vector<Facility> facilities;
    StateMap state;
    std::vector<CommandHandler> handlers;
    SetupHook setup;
    std::function<std::shared_ptr<TrayFacility>(AppHandle&)> tray;
  };

 private:
  Parts parts_;
};

// The process facility: "process.exit" (argument `code`, an integer, default 0) and
// "process.restart".
[[nodiscard]] Facility process_facility();

}  // namespace shell
