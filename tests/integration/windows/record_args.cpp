// A stand-in installer: writes how it was started to the file named by QV_RECORD_FILE, in UTF-8:
// the show-window value it was given, its raw command line, then each parsed argument (the
// program itself excluded), one per line.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const wchar_t* target = _wgetenv(L"QV_RECORD_FILE");
  if (target == nullptr) return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const int shown = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;
  std::string record = std::to_string(shown) + "\n" + utf8(GetCommandLineW()) + "\n";
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) record += utf8(argv[i]) + "\n";
    LocalFree(argv);
  }
  // Written to a side file and renamed, so a reader never sees half a record.
  const std::wstring partial = std::wstring(target) + L".part";
  FILE* out = _wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return 3;
  std::fwrite(record.data(), 1, record.size(), out);
  std::fclose(out);
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
