// Installing a real (tiny) Debian package with the system's package tool, as root.
#include <unistd.h>

#include <gtest/gtest.h>

#include "update/deb_install.h"
#include "update_server.h"

namespace update {
namespace {

using namespace update_test;

constexpr const char* kProbe = "qv-update-probe";

std::string installed_version() {
  auto runner = make_process_runner();
  auto r = runner->run({"/usr/bin/dpkg-query", "-W", "-f=${Status} ${Version}", kProbe});
  return r && r->exit_code == 0 ? r->output : "";
}

void purge() {
  auto runner = make_process_runner();
  (void)runner->run({"/usr/bin/dpkg", "--purge", kProbe});
}

// Builds qv-update-probe_<version>.deb in `dir`.
std::vector<std::uint8_t> build_probe(const fs::path& dir, const std::string& version,
                                      const std::string& depends = "") {
  const auto root = dir / ("root-" + version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share" / kProbe);
  write_file(root / "DEBIAN/control",
             std::string("Package: ") + kProbe + "\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Tests <t@example.com>\n" +
                 (depends.empty() ? "" : "Depends: " + depends + "\n") +
                 "Description: updater test package\n");
  write_file(root / "usr/share" / kProbe / "version", version);
  const auto deb = dir / (std::string(kProbe) + "_" + version + ".deb");
  run("dpkg-deb --build --root-owner-group " + quoted(root) + " " + quoted(deb));
  return read_file(deb);
}

class DebInstallReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs a package: needs root";
    purge();
  }
  void TearDown() override {
    if (::geteuid() == 0) purge();
    EXPECT_EQ(installed_version().find("installed"), std::string::npos);
  }
  TempDir dir;
  TempDir tmp;
};

TEST_F(DebInstallReal, InstallsAndUpgrades) {
  DebInstaller installer(tmp.path, make_process_runner(), /*as_root=*/true);
  auto r = installer.install(build_probe(dir.path, "1.0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(installed_version(), "install ok installed 1.0");
  r = installer.install(build_probe(dir.path, "1.1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(installed_version(), "install ok installed 1.1");
  EXPECT_EQ(read_text(fs::path("/usr/share") / kProbe / "version"), "1.1");
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST_F(DebInstallReal, FailureIsReported) {
  DebInstaller installer(tmp.path, make_process_runner(), true);
  auto r = installer.install(build_probe(dir.path, "2.0", "qv-no-such-package-anywhere"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "the update could not be installed: /usr/bin/dpkg exited with status 1"))
      << r.error();
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

}  // namespace
}  // namespace update
