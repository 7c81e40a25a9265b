// Starting a downloaded installer on wine: the updater's Windows install writes the installer
// into a private temporary directory and starts it through the shell's "open" verb. A stand-in
// installer (record_args.exe) writes down how it was started.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/win32_text.h"
#include "update/windows_install.h"
#include "update/windows_launch.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wine_test::from_unix;

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class InstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = read_bytes(from_unix(QV_RECORD_ARGS_EXE));
    ASSERT_GT(recorder_.size(), 1000u);
    root_ = dir_.root();
  }
  wine_test::RecordingDir dir_{"install"};
  fs::path root_;
  std::vector<std::uint8_t> recorder_;
};

const std::vector<std::string> kHelperArgs = {"--flag", "with space", "quote\"d", "\xc3\xa4"};

TEST_F(InstallerStart, NsisInstallerStartedWithItsSwitchesInANormalWindow) {
  update::WindowsInstallContext context;
  context.temp_parent = root_;
  context.system_root = "C:\\windows";
  context.helper_args = kHelperArgs;
  update::ShellExecuteLauncher launcher;
  auto done = update::install_windows(recorder_, "0.1.5", context, launcher);
  ASSERT_TRUE(done.has_value()) << done.error();

  auto record = dir_.wait_for_record();
  ASSERT_TRUE(record.has_value()) << "the installer did not run";
  EXPECT_EQ(record->shown, SW_SHOWNORMAL);
  const std::vector<std::string> want = {"/P",     "/R",         "/UPDATE",  "/ARGS",
                                         "--flag", "with space", "quote\"d", "\xc3\xa4"};
  EXPECT_EQ(record->args, want);
  // It ran from a private directory below the temporary one, as "installer.exe".
  EXPECT_NE(record->command_line.find(base::win::to_utf8(root_.wstring())), std::string::npos)
      << record->command_line;
  EXPECT_NE(record->command_line.find("installer.exe"), std::string::npos);
}

TEST_F(InstallerStart, MsiPackageStartedThroughMsiexecOfTheSystemRoot) {
  // The system root's msiexec is the stand-in here.
  const fs::path system_root = root_ / "windows";
  fs::create_directories(system_root / "System32");
  {
    std::ofstream out(system_root / "System32" / "msiexec.exe", std::ios::binary);
    out.write(reinterpret_cast<const char*>(recorder_.data()), recorder_.size());
  }
  // An MSI package begins with the compound-file signature.
  std::vector<std::uint8_t> msi = {0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1};
  msi.resize(4096, 0);
  update::WindowsInstallContext context;
  context.temp_parent = root_;
  context.system_root = base::win::to_utf8(system_root.wstring());
  context.helper_args = {"--flag", "with space"};
  update::ShellExecuteLauncher launcher;
  auto done = update::install_windows(msi, "0.1.5", context, launcher);
  ASSERT_TRUE(done.has_value()) << done.error();

  auto record = dir_.wait_for_record();
  ASSERT_TRUE(record.has_value()) << "msiexec did not run";
  EXPECT_EQ(record->shown, SW_SHOWNORMAL);
  ASSERT_GE(record->args.size(), 6u);
  EXPECT_EQ(record->args[0], "/i");
  EXPECT_TRUE(record->args[1].ends_with("installer.msi")) << record->args[1];
  EXPECT_EQ(record->args[2], "/passive");
  EXPECT_EQ(record->args[3], "/promptrestart");
  EXPECT_EQ(record->args[4], "AUTOLAUNCHAPP=True");
  // msiexec reads the quoted property value itself; the raw command line carries it unchanged.
  EXPECT_TRUE(record->command_line.ends_with("LAUNCHAPPARGS=\"--flag \"\"with space\"\"\""))
      << record->command_line;
}

TEST_F(InstallerStart, AProgramThatCannotBeStartedIsAnError) {
  update::ShellExecuteLauncher launcher;
  update::LaunchSpec spec{base::win::to_utf8((root_ / "missing.exe").wstring()), {"/P"}};
  auto launched = launcher.launch(spec);
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(
      launched.error().starts_with("the update could not be installed: ShellExecuteW failed: "))
      << launched.error();
  EXPECT_TRUE(launched.error().ends_with("(0x80070002)")) << launched.error();
}

}  // namespace
