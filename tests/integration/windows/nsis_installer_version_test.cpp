// The updater's version check on installers as we ship them: built by makensis from
// packaging/windows/installer.nsi around the stand-in program record_args.exe at the project's
// version and at another one, and the program's own installer. The version is read where makensis
// puts it, and an installer is started only for the version it names.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvtest/fake_launcher.h"
#include "update/windows_install.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using Version = std::array<std::uint16_t, 4>;

std::vector<std::uint8_t> read_bytes(const char* unix_path) {
  std::ifstream in(wine_test::from_unix(unix_path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "x.y.z" as the four numbers the installer script gives makensis ("x.y.z.0").
Version installer_version(std::string_view text) {
  Version v{};
  std::size_t field = 0;
  for (char c : text) {
    if (c == '.') {
      ++field;
    } else {
      v.at(field) = static_cast<std::uint16_t>(v.at(field) * 10 + (c - '0'));
    }
  }
  return v;
}

class ShippedInstaller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own_ = read_bytes(QV_SETUP_OWN);
    other_ = read_bytes(QV_SETUP_OTHER);
#ifdef QV_SETUP_SHIPPED
    shipped_ = read_bytes(QV_SETUP_SHIPPED);
#endif
  }
  void SetUp() override {
    // An installer holds the program it installs; an empty read would pass for one without a
    // version resource.
    ASSERT_GT(own_.size(), 100'000u) << QV_SETUP_OWN;
    ASSERT_GT(other_.size(), 100'000u) << QV_SETUP_OTHER;
#ifdef QV_SETUP_SHIPPED
    ASSERT_GT(shipped_.size(), 100'000u) << QV_SETUP_SHIPPED;
#endif
  }
  static inline std::vector<std::uint8_t> own_, other_, shipped_;
};

TEST_F(ShippedInstaller, ProductVersionIsTheOneItWasBuiltFor) {
  EXPECT_EQ(update::pe_product_version(own_), installer_version(QV_OWN_VERSION));
  EXPECT_EQ(update::pe_product_version(other_), installer_version(QV_OTHER_VERSION));
#ifdef QV_SETUP_SHIPPED
  EXPECT_EQ(update::pe_product_version(shipped_), installer_version(QV_OWN_VERSION));
#endif
  // Each field is read on its own: the other version has no field in common with ours.
  EXPECT_EQ(installer_version(QV_OTHER_VERSION), (Version{3, 12, 456, 0}));
}

TEST_F(ShippedInstaller, StartedOnlyForTheVersionItNames) {
  const std::string own = QV_OWN_VERSION, other = QV_OTHER_VERSION;
  const auto next_patch = [](Version v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2] + 1);
  };
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* installer;
    std::string offered;
    std::string want;  // empty: started
  };
  std::vector<Case> cases = {
      {"ours, offered as ours", &own_, own, ""},
      {"the other, offered as its own", &other_, other, ""},
      {"ours, offered as the next patch", &own_, next_patch(installer_version(own)),
       "the update package is version " + own + ".0, not the offered version " +
           next_patch(installer_version(own))},
      {"ours, offered as the other", &own_, other,
       "the update package is version " + own + ".0, not the offered version " + other},
      {"the other, offered as ours", &other_, own,
       "the update package is version " + other + ".0, not the offered version " + own},
  };
#ifdef QV_SETUP_SHIPPED
  cases.push_back({"the program's, offered as ours", &shipped_, own, ""});
  cases.push_back(
      {"the program's, offered as the other", &shipped_, other,
       "the update package is version " + own + ".0, not the offered version " + other});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wine_test::RecordingDir temp("nsis-version");
    update::WindowsInstallContext context;
    context.temp_parent = temp.root();
    context.system_root = "C:\\windows";
    qvtest::FakeLauncher launcher;
    auto done = update::install_windows(*c.installer, c.offered, context, launcher);
    if (c.want.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error();
      ASSERT_EQ(launcher.launched.size(), 1u);
      EXPECT_TRUE(launcher.installer_existed);
      // Started as an NSIS installer, written whole.
      EXPECT_EQ(launcher.launched[0].args,
                (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS"}));
      const auto& file = launcher.launched[0].file;
      std::ifstream in(fs::path(std::u8string(file.begin(), file.end())), std::ios::binary);
      EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), *c.installer);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.want);
      EXPECT_TRUE(launcher.launched.empty());
      EXPECT_TRUE(fs::is_empty(temp.root()));
    }
  }
}

}  // namespace
