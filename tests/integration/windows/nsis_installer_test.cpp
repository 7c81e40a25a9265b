// The NSIS installer on wine, built from packaging/windows/installer.nsi around a stand-in
// program (record_args.exe) that writes down how it was started: silent installation into a
// chosen folder, and the update switches that start the program again with its arguments.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wine_test::from_unix;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the installer with `switches` and waits for it; its exit code.
DWORD run_installer(const std::wstring& switches, const char* installer = QV_TEST_SETUP) {
  const std::wstring setup = from_unix(installer).wstring();
  std::wstring command = L"\"" + setup + L"\" " + switches;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(setup.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 0xffffffff;
  }
  DWORD code = 0xfffffffe;
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

class NsisInstaller : public ::testing::Test {
 protected:
  std::vector<std::string> wait_for_args() {
    auto record = recording_.wait_for_record();
    return record ? record->args : std::vector<std::string>{};
  }
  wine_test::RecordingDir recording_{"nsis"};
  fs::path dir_ = recording_.root() / "Quorvane";
  fs::path record_ = recording_.record_file();
};

TEST_F(NsisInstaller, SilentInstallPutsTheProgramInTheChosenFolder) {
  ASSERT_EQ(run_installer(L"/S /D=" + dir_.wstring()), 0u);
  const fs::path program = dir_ / "quorvane-desktop.exe";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(read_all(program), read_all(from_unix(QV_TEST_PROGRAM)));
  EXPECT_TRUE(fs::exists(dir_ / "uninstall.exe"));
  // A development installer: no web view loader given, none installed.
  EXPECT_FALSE(fs::exists(dir_ / "WebView2Loader.dll"));
  // Nothing was started without /R.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(NsisInstaller, TheLoaderGivenAtBuildTimeIsInstalledBesideTheProgram) {
  ASSERT_EQ(run_installer(L"/S /D=" + dir_.wstring(), QV_TEST_SETUP_WITH_LOADER), 0u);
  const fs::path loader = dir_ / "WebView2Loader.dll";
  ASSERT_TRUE(fs::exists(loader));
  EXPECT_EQ(read_all(loader), read_all(from_unix(QV_TEST_LOADER)));
  EXPECT_TRUE(fs::exists(dir_ / "quorvane-desktop.exe"));
}

TEST_F(NsisInstaller, UpdateSwitchesStartTheProgramWithItsArguments) {
  ASSERT_EQ(run_installer(L"/S /D=" + dir_.wstring()), 0u);
  // As the updater starts it (quiet mode): the program is replaced and started again.
  ASSERT_EQ(run_installer(L"/S /R /UPDATE /ARGS --flag \"with space\" /x /D=" + dir_.wstring()),
            0u);
  EXPECT_EQ(wait_for_args(), (std::vector<std::string>{"--flag", "with space", "/x"}));
}

TEST_F(NsisInstaller, PassiveModeNeedsNoAnswers) {
  ASSERT_EQ(run_installer(L"/P /R /UPDATE /ARGS --passive /D=" + dir_.wstring()), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "quorvane-desktop.exe"));
  EXPECT_EQ(wait_for_args(), std::vector<std::string>{"--passive"});
}

}  // namespace
