#pragma once
// The process entry and the assembly of the application.
#include <chrono>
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
  // The application data directory (marker and browsing profile). Empty: the platform's, i.e.
  // $XDG_DATA_HOME/com.quorvane.desktop.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::optional<std::string> proxy_url;
  std::vector<shell::Config::TrustedCertificate> trusted_certificates;
  std::vector<std::string> proxy_ignore_hosts;
  // The window's time-out for a web page that does not answer; nullopt: the shell's default.
  std::optional<std::chrono::milliseconds> navigation_timeout;
  // The setup hook leaves the tray out (for hosts without a status-notifier bus).
  bool without_tray = false;
};

// The application data directory: $XDG_DATA_HOME (or ~/.local/share) joined with the
// identifier; nullopt when neither can be resolved.
[[nodiscard]] std::optional<std::filesystem::path> application_data_dir();

// Assembles the application exactly as the program does, in order: updater facility, process
// facility, CaptureState and TrayState (empty), the command dispatcher, the setup hook; builds
// the application context on a thread with an 8 MiB stack; builds the application. Main thread.
// The failure texts are those of start-up ("unable to create thread with 8MiB stack", the
// context's error, or the shell's error).
[[nodiscard]] Result<std::unique_ptr<shell::App>> build_application(RunOptions options = {});

// The process entry: builds and runs the application and returns the process's exit code. A
// start-up failure writes "error while running Quorvane desktop: <error>" (or the context's
// message) to standard error and ends the process with exit code 101.
int run();

}  // namespace quorvane
