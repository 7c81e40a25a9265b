#include <windows.h>

#include <algorithm>
#include <string>

#include "update/private_dir.h"
#include "update/texts.h"

namespace update {

base::Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
  // The user's temporary folder grants access to this user only, and a new directory inherits
  // that; CreateDirectoryW fails on any existing entry, so nothing prepared is reused.
  for (int attempt = 0; attempt < 8; ++attempt) {
    wchar_t name[64];
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    swprintf(name, 64, L"quorvane-update-%08lx%08llx", GetCurrentProcessId(),
             static_cast<unsigned long long>(t.QuadPart) + static_cast<unsigned>(attempt));
    const auto dir = parent / name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return base::fail(std::string(text::kTempDir));
}

base::Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing entry, a link included.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::fail("CreateFileW failed: error " + std::to_string(GetLastError()));
  }
  return NewFile(reinterpret_cast<std::intptr_t>(h));
}

NewFile::~NewFile() {
  (void)close();
}

bool NewFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ == kNone) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes = bytes.subspan(written);
  }
  return true;
}

bool NewFile::close() {
  if (handle_ == kNone) return false;
  return CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone))) != 0;
}

}  // namespace update
