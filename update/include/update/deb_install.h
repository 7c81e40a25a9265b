#pragma once
// Installing a downloaded Debian package with the system's package tool: dpkg directly when
// the helper runs as root, otherwise through pkexec, which asks the user for the right.
// Programs are started from an argument vector, never through a shell.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "update/platform.h"

namespace update {

using base::Result;

struct ProcessOutcome {
  int exit_code = -1;  // -1 when ended by a signal
  std::string output;  // standard output and error, the last few kilobytes
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts argv[0] (an absolute path) with the arguments and waits for it.
  [[nodiscard]] virtual Result<ProcessOutcome> run(const std::vector<std::string>& argv) = 0;
};

// The real runner (posix_spawn).
[[nodiscard]] std::unique_ptr<ProcessRunner> make_process_runner();

// "!<arch>\n" with "debian-binary" as the first member.
[[nodiscard]] bool is_deb(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::vector<std::string> dpkg_install_argv(const std::filesystem::path& deb,
                                                         bool as_root);
// Reads the package's own version from its control file.
[[nodiscard]] std::vector<std::string> dpkg_version_argv(const std::filesystem::path& deb);

class DebInstaller final : public PlatformInstaller {
 public:
  DebInstaller(std::shared_ptr<ProcessRunner> runner, bool as_root);
  // Checks that the package is a Debian package of the offered version and installs it from
  // where it lies (a private folder). Answers kRestart.
  [[nodiscard]] Result<After> install(const std::filesystem::path& package,
                                      std::string_view version) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  bool as_root_;
};

}  // namespace update
