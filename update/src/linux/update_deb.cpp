// Installing an update on Linux: the Debian package, dpkg (through pkexec unless root),
// posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "update/deb_install.h"
#include "update/semver.h"
#include "update/texts.h"

extern char** environ;

namespace update {
namespace {

// Bytes of output kept from a child process; the oldest text is dropped first, since errors tend
// to come at the end.
constexpr std::size_t kOutputTail = 8 * 1024;

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, perhaps hitting a descriptor opened in between.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Remembers whether init succeeded, so that destroy is not called on an object that was never set
// up.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

std::string errno_text(const char* call, int err) {
  return std::string(call) + " failed: " + std::strerror(err);
}

class SpawnRunner final : public ProcessRunner {
 public:
  // Runs argv[0] with stdout and stderr merged into one pipe and waits for it to end. The path is
  // used as given, since posix_spawn does not search PATH. A child that starts and then fails
  // still yields an outcome; the caller must look at exit_code.
  Result<ProcessOutcome> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return base::fail("no program to run");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(errno_text("pipe2", errno));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions sa;
    if (!sa.ok) return base::fail("posix_spawn_file_actions_init failed");
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves close-on-exec off on the copies, so the child keeps 1 and 2 while the original
    // pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&sa.actions, write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&sa.actions, write_end.fd, 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &sa.actions, nullptr, args.data(), environ);
    // The parent must drop its own write end, or the read loop would never see end of file after
    // the child exits.
    write_end.reset();
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return base::fail(errno_text("posix_spawn", rc));

    ProcessOutcome outcome;
    char buf[4096];
    // The pipe is drained before waitpid, because a child that fills it would block in its write
    // and never exit.
    for (;;) {
      const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n > 0) {
        outcome.output.append(buf, static_cast<std::size_t>(n));
        // Trimming waits for twice the bound so that bytes are not moved on each read: above 16384
        // bytes, the last 8192 stay. The trim after waitpid brings what is left down to 8192.
        if (outcome.output.size() > 2 * kOutputTail) {
          outcome.output.erase(0, outcome.output.size() - kOutputTail);
        }
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return base::fail(errno_text("waitpid", errno));
    }
    if (outcome.output.size() > kOutputTail) {
      outcome.output.erase(0, outcome.output.size() - kOutputTail);
    }
    // Exit statuses run from 0 to 255, so -1 can only mean that the child did not exit normally.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }
};

// The last non-empty line of a tool's output, which usually says what went wrong.
std::string last_line(std::string_view output) {
  // Trailing line ends go first, or the text after the last newline would be empty: "a\nb\n" gives
  // "b". Empty output gives an empty string.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
    output.remove_suffix(1);
  const auto nl = output.rfind('\n');
  return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner() {
  return std::make_unique<SpawnRunner>();
}

// A Debian package is an ar archive whose first member is named debian-binary, so its first 21
// bytes decide. Shorter input is rejected before the comparison could read past its end.
bool is_deb(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kMagic = "!<arch>\ndebian-binary";
  return b.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), b.begin());
}

std::vector<std::string> dpkg_install_argv(const std::filesystem::path& deb, bool as_root) {
  std::vector<std::string> argv;
  if (!as_root) argv.emplace_back("/usr/bin/pkexec");
  argv.insert(argv.end(), {"/usr/bin/dpkg", "-i", deb.string()});
  return argv;
}

std::vector<std::string> dpkg_version_argv(const std::filesystem::path& deb) {
  return {"/usr/bin/dpkg-deb", "--field", deb.string(), "Version"};
}

DebInstaller::DebInstaller(std::shared_ptr<ProcessRunner> runner, bool as_root)
    : runner_(std::move(runner)), as_root_(as_root) {}

// Each step is a gate for the next: the file's first bytes, the version in its control data, then
// dpkg itself. Nothing is installed unless both checks pass.
Result<PlatformInstaller::After> DebInstaller::install(const std::filesystem::path& path,
                                                       std::string_view version) {
  {
    std::array<std::uint8_t, 64> head{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    if (!is_deb({head.data(), static_cast<std::size_t>(in.gcount())})) {
      return base::fail(std::string(text::kNotDebian));
    }
  }
  // The signature covers the bytes only: an old signed package offered as a newer version
  // would otherwise install the old one.
  auto control = runner_->run(dpkg_version_argv(path));
  if (!control) return base::fail(std::string(text::kInstallFailed) + control.error());
  if (control->exit_code != 0) return base::fail(std::string(text::kNotDebian));
  const std::string found = last_line(control->output);
  if (!names_version(found, version)) {
    return base::fail(text::version_mismatch(found, version));
  }

  const auto argv = dpkg_install_argv(path, as_root_);
  auto outcome = runner_->run(argv);
  if (!outcome) return base::fail(std::string(text::kInstallFailed) + outcome.error());
  if (outcome->exit_code != 0) {
    // argv[0] is pkexec when not running as root, so the message names the program actually
    // started, as in "/usr/bin/pkexec exited with status 1: " and the last output line.
    std::string why = argv[0] + " exited with " +
                      (outcome->exit_code < 0 ? std::string("a signal")
                                              : "status " + std::to_string(outcome->exit_code));
    if (auto line = last_line(outcome->output); !line.empty()) why += ": " + line;
    return base::fail(std::string(text::kInstallFailed) + why);
  }
  return After::kRestart;
}

}  // namespace update
