#pragma once
// Helpers of the Windows tests that start other programs under wine: paths of the build as wine
// sees them, and a private folder where the stand-in program (record_args.exe) writes down how
// it was started.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace wine_test {

namespace fs = std::filesystem;

// A Unix path of the build as wine sees it (drive Z: is the Unix root).
inline fs::path from_unix(std::string_view path) {
  std::wstring out = L"Z:";
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

// What record_args.exe wrote: the show-window value, the raw command line, the arguments.
struct Record {
  int shown = -2;
  std::string command_line;
  std::vector<std::string> args;
};

// A fresh folder below the temporary one, named after `tag` and this process, removed again at
// the end; QV_RECORD_FILE names record.txt in it for the programs this process starts.
class RecordingDir {
 public:
  explicit RecordingDir(const std::string& tag) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    root_ = fs::path(temp) / ("qv-" + tag + "-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    SetEnvironmentVariableW(L"QV_RECORD_FILE", record_file().c_str());
  }
  RecordingDir(const RecordingDir&) = delete;
  RecordingDir& operator=(const RecordingDir&) = delete;
  ~RecordingDir() {
    // A program started from here may still be ending; the folder goes when it has.
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      fs::remove_all(root_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const fs::path& root() const { return root_; }
  fs::path record_file() const { return root_ / "record.txt"; }

  // The record, once a started program has written it (up to 15 s).
  std::optional<Record> wait_for_record() const {
    const fs::path file = record_file();
    for (int i = 0; i < 300 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    Record r;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    r.shown = std::stoi(line);
    std::getline(in, r.command_line);
    while (std::getline(in, line)) r.args.push_back(line);
    return r;
  }

 private:
  fs::path root_;
};

// Starts `exe` (in `folder`, or this process's folder when empty) with its standard output and
// error going into one pipe; `output` is the pipe's end to read until the program ends. False:
// it could not be started (GetLastError says why).
inline bool start_with_output(const fs::path& exe, const fs::path& folder,
                              PROCESS_INFORMATION& process, HANDLE& output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  startup.hStdOutput = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  const std::wstring path = exe.wstring();
  std::wstring command = L"\"" + path + L"\"";
  const BOOL started =
      CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    SetLastError(error);
    return false;
  }
  output = read_end;
  return true;
}

// Appends what the pipe holds now to `out`, without waiting for more. A process that inherited
// the pipe's other end (a service wine starts on the way) may keep it open after the program
// ended, so a reader must never wait for the end of the pipe.
inline void read_available(HANDLE pipe, std::string& out) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0)
      return;
    out.append(chunk, got);
  }
}

// The message boxes a process shows (dialog windows of its own), in the order the system lists
// them.
inline std::vector<HWND> message_boxes_of(DWORD process) {
  struct Search {
    DWORD process;
    std::vector<HWND> found;
  } search{process, {}};
  EnumWindows(
      [](HWND window, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t cls[32] = {};
        GetClassNameW(window, cls, 32);
        if (owner == s->process && std::wstring_view(cls) == L"#32770") s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits until a message box is shown, which the system does once it has set its texts and made
// its buttons: a box found by message_boxes_of may still be being made (seen on a busy machine:
// no title, no text and every button the system has, 200 ms after it was found). False when it
// is gone or not shown within `timeout_ms`.
inline bool wait_shown(HWND box, DWORD timeout_ms = 10000) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 20) {
    if (!IsWindow(box)) return false;
    if (IsWindowVisible(box)) return true;
    Sleep(20);
  }
  return false;
}

// Every text a dialog shows: its title first, then its controls', one a line.
inline std::wstring texts_of(HWND dialog) {
  std::wstring all;
  wchar_t buffer[2048] = {};
  GetWindowTextW(dialog, buffer, 2048);
  all += buffer;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM p) -> BOOL {
        wchar_t text[2048] = {};
        GetWindowTextW(child, text, 2048);
        *reinterpret_cast<std::wstring*>(p) += L"\n";
        *reinterpret_cast<std::wstring*>(p) += text;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

}  // namespace wine_test
