/*
 * Checks the installing of a Debian package: recognising the bytes, choosing the command, running
 * it and cleaning up. DebInstaller writes the bytes to a file in a directory of its own, hands the
 * command to a ProcessRunner and turns the outcome into a restart request or an error text. A fake
 * runner stands in for dpkg, except in the last test, which starts real processes.
 */
#include "update/deb_install.h"

#include <gtest/gtest.h>

#include "support.h"
#include "update/texts.h"

namespace update {
namespace {

using namespace update_test;

// Records each command and returns a preset outcome. It reads the package, the last argument,
// during the call, since the installer has deleted it by the time the test looks.
class FakeRunner : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    // The package is in place while the tool runs.
    package_seen = read_text(argv.back());
    return outcome;
  }
  std::vector<std::vector<std::string>> calls;
  std::string package_seen;
  Result<ProcessOutcome> outcome = ProcessOutcome{0, ""};
};

// An ar archive's magic line and the header of its first member, debian-binary: enough to be
// recognised, not a full package.
const std::string kDeb =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

TEST(DebInstall, PackageToolArguments) {
  EXPECT_EQ(dpkg_install_argv("/tmp/d/update.deb", true),
            (std::vector<std::string>{"/usr/bin/dpkg", "-i", "/tmp/d/update.deb"}));
  // Without root the same command is prefixed with pkexec, which asks for the rights.
  EXPECT_EQ(
      dpkg_install_argv("/tmp/d/update.deb", false),
      (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", "/tmp/d/update.deb"}));
}

TEST(DebInstall, RecognisesDebianPackages) {
  const auto b = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(is_deb(b(kDeb)));
  // The right archive magic is not enough; the first member must be debian-binary too.
  EXPECT_FALSE(is_deb(b("!<arch>\ncontrol.tar")));
  EXPECT_FALSE(is_deb(b("PK\x03\x04")));
  EXPECT_FALSE(is_deb(b("")));
}

TEST(DebInstall, InstallsFromAPrivateDirectoryAndCleansUp) {
  TempDir tmp;
  auto runner = std::make_shared<FakeRunner>();
  DebInstaller installer(tmp.path, runner, /*as_root=*/false);
  const std::vector<std::uint8_t> bytes(kDeb.begin(), kDeb.end());
  auto r = installer.install(bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PlatformInstaller::After::kRestart);
  ASSERT_EQ(runner->calls.size(), 1u);
  const auto& argv = runner->calls[0];
  // Needed before argv[3], the package path behind pkexec, dpkg and -i.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  const fs::path package = argv[3];
  // The file lies one level below the given directory, in a subdirectory made for it.
  EXPECT_EQ(package.parent_path().parent_path(), tmp.path);
  EXPECT_EQ(runner->package_seen, kDeb);
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the directory is removed afterwards";
}

TEST(DebInstall, FailuresAreReportedAndNothingIsLeft) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    Result<ProcessOutcome> outcome;
    std::string want;
    // Zero where the bytes are refused before any tool is started.
    std::size_t runs;
  };
  // The error ends with the last line of the tool's output, leading space kept, hence the two
  // spaces before "dependency". With no output it stops after the status, and -1 is worded as a
  // signal.
  const Case kCases[] = {
      {"not a package", "MZ\x90", ProcessOutcome{0, ""}, std::string(text::kNotDebian), 0},
      {"dpkg fails", kDeb,
       ProcessOutcome{1,
                      "Selecting...\ndpkg: error processing archive update.deb (--install):\n"
                      " dependency problems - leaving unconfigured\n"},
       "the update could not be installed: /usr/bin/pkexec exited with status 1:  dependency "
       "problems - leaving unconfigured",
       1},
      {"authorisation dismissed", kDeb, ProcessOutcome{126, ""},
       "the update could not be installed: /usr/bin/pkexec exited with status 126", 1},
      {"killed", kDeb, ProcessOutcome{-1, ""},
       "the update could not be installed: /usr/bin/pkexec exited with a signal", 1},
      {"cannot start", kDeb, base::fail("posix_spawn failed: No such file or directory"),
       "the update could not be installed: posix_spawn failed: No such file or directory", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->outcome = c.outcome;
    DebInstaller installer(tmp.path, runner, false);
    auto r = installer.install(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(runner->calls.size(), c.runs);
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
}

TEST(DebInstall, RealRunnerCapturesOutputAndStatus) {
  auto runner = make_process_runner();
  auto r = runner->run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  // Both output streams end up in one text, in the order written.
  EXPECT_EQ(r->output, "out\nerr\n");
  auto missing = runner->run({"/nonexistent/tool"});
  // A tool that cannot be started is an error, whereas exit code 3 above is still a valid outcome.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "posix_spawn failed: No such file or directory");
}

}  // namespace
}  // namespace update
