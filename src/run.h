#pragma once
// The process entry and the assembly of the application.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/result.h"
#include "shell/shell.h"

namespace quorvane {

using capture::Result;

// What a controlled environment (integration tests, benchmarks) may change when it assembles the
// application through the API. The program itself passes none of it; nothing here is read from a
// file or the environment.
struct RunOptions {
  // The application data directory (marker and browsing profile). Empty: the platform's
  // (application_data_dir()).
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::optional<std::string> proxy_url{};
  std::vector<shell::Config::TrustedCertificate> trusted_certificates{};
  std::vector<std::string> proxy_ignore_hosts{};
  // The window's time-out for a web page that does not answer; nullopt: the shell's default.
  std::optional<std::chrono::milliseconds> navigation_timeout{};
  // The setup hook leaves the tray out (for hosts without a status-notifier bus).
  bool without_tray = false;
  // Where the shell's web-process extension is (shell::Config::web_extensions_dir); empty:
  // beside the program, as the program itself finds it.
  std::filesystem::path web_extensions_dir{};
};

// Why start-up failed: the kind decides how the process ends, the text is for people.
struct StartupError {
  enum class Kind {
    context_thread,  // the 8 MiB context thread could not be made: the text alone is the message
    context,         // building the context failed
    shell,           // the shell could not build the application
  };
  Kind kind;
  std::string text;
};

// The application data directory: the platform's per-user data folder (Linux: $XDG_DATA_HOME or
// ~/.local/share; Windows: the roaming application data folder) joined with the identifier;
// nullopt when it cannot be resolved. Each platform provides it (src/linux, src/windows).
[[nodiscard]] std::optional<std::filesystem::path> application_data_dir();

// Assembles the application exactly as the program does, in order: updater facility, process
// facility, CaptureState and TrayState (empty), the command dispatcher, the setup hook; builds
// the application context on a thread with an 8 MiB stack; builds the application. Main thread.
[[nodiscard]] std::expected<std::unique_ptr<shell::App>, StartupError> build_application(
    RunOptions options = {});

// The process entry: builds and runs the application and returns the process's exit code. A
// start-up failure writes "error while running Quorvane desktop: <error>" (or the context
// thread's message) to standard error and ends the process with exit code 101.
int run();

}  // namespace quorvane
