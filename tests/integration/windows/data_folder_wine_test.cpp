// The Windows places of the program on wine: the application data folder in the roaming
// application-data folder, the shell-version marker written there, and the start-up of the
// program itself, which ends with code 101 and says so when the web view runtime is missing.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "marker.h"
#include "run.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsDataFolder, RoamingAppDataJoinedWithTheIdentifier) {
  // The same folder through the older shell call.
  wchar_t roaming[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, roaming), S_OK);
  const auto dir = quorvane::application_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, fs::path(roaming) / L"com.quorvane.desktop");
}

TEST(WindowsDataFolder, MarkerWrittenThereAndReadBack) {
  const auto dir = quorvane::application_data_dir();
  ASSERT_TRUE(dir.has_value());
  fs::remove_all(*dir);
  quorvane::DiskMarkerFiles files;
  // First start: nothing cleared, marker created.
  EXPECT_EQ(quorvane::update_marker(files, *dir, "0.1.4"), quorvane::MarkerDecision::keep);
  std::ifstream in(*dir / "shell-version", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  EXPECT_EQ(content.str(), "0.1.4");
  // Same version, with a Windows line end: kept.
  std::ofstream(*dir / "shell-version", std::ios::binary) << "0.1.4\r\n";
  EXPECT_EQ(quorvane::update_marker(files, *dir, "0.1.4"), quorvane::MarkerDecision::keep);
  // Another version: cleared once, then kept.
  std::ofstream(*dir / "shell-version", std::ios::binary) << "0.1.3";
  EXPECT_EQ(quorvane::update_marker(files, *dir, "0.1.4"), quorvane::MarkerDecision::clear);
  EXPECT_EQ(quorvane::update_marker(files, *dir, "0.1.4"), quorvane::MarkerDecision::keep);
  fs::remove_all(*dir);
}

// Without the web view runtime's loader beside it (the build has none next to the program), the
// program tells the user in a message box and on standard error, and ends with 101.
TEST(WindowsProgram, WithoutTheRuntimeLoaderStartUpEndsWith101AndAsksToInstallTheProgramAgain) {
  const std::wstring exe = wine_test::from_unix(QV_DESKTOP_EXE).wstring();

  PROCESS_INFORMATION process{};
  HANDLE read_end = nullptr;
  ASSERT_TRUE(wine_test::start_with_output(exe, {}, process, read_end)) << GetLastError();

  // The message box waits for the user: read it, then press its button.
  HWND box = nullptr;
  for (int i = 0; i < 300 && box == nullptr; ++i) {
    if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
    const auto boxes = wine_test::message_boxes_of(process.dwProcessId);
    if (!boxes.empty()) box = boxes.front();
  }
  std::wstring shown;
  if (box != nullptr) {
    wine_test::wait_shown(box);
    shown = wine_test::texts_of(box);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }

  std::string output;
  const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
  wine_test::read_available(read_end, output);
  CloseHandle(read_end);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  EXPECT_EQ(code, 101u);
  std::erase(output, '\r');
  // The loader ships with the program: installing the runtime would not bring it back.
  const std::string advice = "; the program's files are incomplete: install the program again\n";
  EXPECT_TRUE(output.starts_with("error while running Quorvane desktop: the web view loader "))
      << output;
  EXPECT_NE(output.find("WebView2Loader.dll could not be loaded: "), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with(advice)) << output;
  EXPECT_EQ(output.find("WebView2 Runtime"), std::string::npos) << output;

  ASSERT_NE(box, nullptr) << "no message box was shown";
  EXPECT_NE(shown.find(L"Quorvane"), std::wstring::npos);
  EXPECT_NE(shown.find(L"the program's files are incomplete: install the program again"),
            std::wstring::npos);
  EXPECT_EQ(shown.find(L"WebView2 Runtime"), std::wstring::npos);
}

}  // namespace
