// The Windows places of the program on wine: the application data folder in the roaming
// application-data folder, the shell-version marker written there, and the start-up of the
// program itself, which ends with code 101 while the build has no web view host.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST(WindowsProgram, StartUpEndsWith101WithoutAWebViewHost) {
  const std::wstring exe = wine_test::from_unix(QV_DESKTOP_EXE).wstring();

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  startup.hStdOutput = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + exe + L"\"";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  CloseHandle(write_end);
  std::string output;
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0)
    output.append(chunk, got);
  CloseHandle(read_end);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  EXPECT_EQ(code, 101u);
  std::erase(output, '\r');
  EXPECT_EQ(output,
            "error while running Quorvane desktop: this build has no web view host (the Windows "
            "window host needs the WebView2 SDK)\n");
}

}  // namespace
