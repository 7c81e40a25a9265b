// Installing a real (tiny) Debian package with the system's package tool, as root.
#include <unistd.h>

#include <gtest/gtest.h>

#include "deb_probe.h"
#include "update/deb_install.h"

namespace update {
namespace {

using namespace update_test;

// Installs a small probe package on the running system through the real package tool and reads the
// outcome back from the package database. Each test passes the installer a freshly built file and
// the version it is meant to have. The probe is purged before and after each test, so none starts
// with another's package, and without root the tests are skipped.
class DebInstallReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs a package: needs root";
    purge_probe();
  }
  // GoogleTest runs this after a skipped SetUp too, hence the second check for root.
  void TearDown() override {
    if (::geteuid() == 0) purge_probe();
    EXPECT_EQ(probe_status(), "");
  }
  TempDir dir;
};

TEST_F(DebInstallReal, InstallsAndUpgrades) {
  DebInstaller installer(make_process_runner(), /*as_root=*/true);
  auto r = installer.install(build_probe_file(dir.path, "1.0"), "1.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(probe_status(), "install ok installed 1.0");
  r = installer.install(build_probe_file(dir.path, "1.1"), "1.1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(probe_status(), "install ok installed 1.1");
  EXPECT_EQ(read_text(fs::path("/usr/share") / kProbe / "version"), "1.1");
}

TEST_F(DebInstallReal, AnOldPackageOfferedAsANewVersionIsNotInstalled) {
  DebInstaller installer(make_process_runner(), true);
  auto r = installer.install(build_probe_file(dir.path, "1.0"), "1.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update package is version 1.0, not the offered version 1.1");
  EXPECT_EQ(probe_status(), "");
}

TEST_F(DebInstallReal, FailureIsReported) {
  DebInstaller installer(make_process_runner(), true);
  // The dependency does not exist, so the package tool itself refuses and its exit status ends up
  // in the error.
  auto r =
      installer.install(build_probe_file(dir.path, "2.0", "qv-no-such-package-anywhere"), "2.0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "the update could not be installed: /usr/bin/dpkg exited with status 1"))
      << r.error();
}

}  // namespace
}  // namespace update
