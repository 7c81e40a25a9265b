#include "update/deb_install.h"

#include <gtest/gtest.h>

#include "support.h"
#include "update/semver.h"
#include "update/texts.h"

namespace update {
namespace {

using namespace update_test;

// Answers dpkg-deb's version query with `control`, and dpkg with `outcome`.
class FakeRunner : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (argv.at(0) == "/usr/bin/dpkg-deb") return control;
    package_seen = read_text(argv.back());
    return outcome;
  }
  std::vector<std::vector<std::string>> calls;
  std::string package_seen;
  Result<ProcessOutcome> control = ProcessOutcome{0, "0.1.5\n"};
  Result<ProcessOutcome> outcome = ProcessOutcome{0, ""};
};

const std::string kDeb =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

TEST(DebInstall, PackageToolArguments) {
  EXPECT_EQ(dpkg_install_argv("/tmp/d/update.deb", true),
            (std::vector<std::string>{"/usr/bin/dpkg", "-i", "/tmp/d/update.deb"}));
  EXPECT_EQ(
      dpkg_install_argv("/tmp/d/update.deb", false),
      (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", "/tmp/d/update.deb"}));
}

TEST(DebInstall, RecognisesDebianPackages) {
  const auto b = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(is_deb(b(kDeb)));
  EXPECT_FALSE(is_deb(b("!<arch>\ncontrol.tar")));
  EXPECT_FALSE(is_deb(b("PK\x03\x04")));
  EXPECT_FALSE(is_deb(b("")));
}

TEST(DebInstall, ChecksTheVersionThenInstallsTheFileWhereItLies) {
  TempDir tmp;
  write_file(tmp.path / "package", kDeb);
  auto runner = std::make_shared<FakeRunner>();
  DebInstaller installer(runner, /*as_root=*/false);
  auto r = installer.install(tmp.path / "package", "0.1.5");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PlatformInstaller::After::kRestart);
  const auto file = (tmp.path / "package").string();
  EXPECT_EQ(runner->calls, (std::vector<std::vector<std::string>>{
                               {"/usr/bin/dpkg-deb", "--field", file, "Version"},
                               {"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", file}}));
  EXPECT_EQ(runner->package_seen, kDeb);
}

TEST(DebInstall, FailuresAreReported) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    std::string offered;
    Result<ProcessOutcome> control;
    Result<ProcessOutcome> outcome;
    std::string want;
    std::size_t runs;
  };
  const ProcessOutcome ok{0, ""};
  const ProcessOutcome v015{0, "0.1.5\n"};
  const Case kCases[] = {
      {"not a package", "MZ\x90", "0.1.5", v015, ok, std::string(text::kNotDebian), 0},
      {"an older package offered as newer", kDeb, "0.1.5", ProcessOutcome{0, "0.1.3\n"}, ok,
       "the update package is version 0.1.3, not the offered version 0.1.5", 1},
      {"a newer package offered as older", kDeb, "0.1.3", v015, ok,
       "the update package is version 0.1.5, not the offered version 0.1.3", 1},
      {"no readable control file", kDeb, "0.1.5",
       ProcessOutcome{2, "dpkg-deb: error: 'package' is not a Debian format archive\n"}, ok,
       std::string(text::kNotDebian), 1},
      {"dpkg fails", kDeb, "0.1.5", v015,
       ProcessOutcome{1,
                      "Selecting...\ndpkg: error processing archive update.deb (--install):\n"
                      " dependency problems - leaving unconfigured\n"},
       "the update could not be installed: /usr/bin/pkexec exited with status 1:  dependency "
       "problems - leaving unconfigured",
       2},
      {"authorisation dismissed", kDeb, "0.1.5", v015, ProcessOutcome{126, ""},
       "the update could not be installed: /usr/bin/pkexec exited with status 126", 2},
      {"killed", kDeb, "0.1.5", v015, ProcessOutcome{-1, ""},
       "the update could not be installed: /usr/bin/pkexec exited with a signal", 2},
      {"cannot start", kDeb, "0.1.5", v015,
       base::fail("posix_spawn failed: No such file or directory"),
       "the update could not be installed: posix_spawn failed: No such file or directory", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(tmp.path / "package", c.bytes);
    auto runner = std::make_shared<FakeRunner>();
    runner->control = c.control;
    runner->outcome = c.outcome;
    DebInstaller installer(runner, false);
    auto r = installer.install(tmp.path / "package", c.offered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(runner->calls.size(), c.runs);
  }
}

TEST(DebInstall, PackageVersionsNameTheOfferedVersion) {
  EXPECT_TRUE(names_version("0.1.5", "0.1.5"));
  EXPECT_TRUE(names_version("0.1.5~rc.1", "0.1.5-rc.1")) << "Debian's pre-release mark";
  EXPECT_FALSE(names_version("0.1.5", "0.1.5-rc.1"));
  EXPECT_FALSE(names_version("0.1.50", "0.1.5"));
  EXPECT_FALSE(names_version("", "0.1.5"));
}

TEST(DebInstall, RealRunnerCapturesOutputAndStatus) {
  auto runner = make_process_runner();
  auto r = runner->run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  auto missing = runner->run({"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "posix_spawn failed: No such file or directory");
}

}  // namespace
}  // namespace update
