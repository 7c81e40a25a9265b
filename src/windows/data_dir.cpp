// Where the program keeps its data on Windows: the roaming application data folder.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "run.h"

namespace quorvane {

std::optional<std::filesystem::path> application_data_dir() {
  PWSTR raw = nullptr;
  const HRESULT status =
      SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  if (FAILED(status) || raw == nullptr || raw[0] == L'\0') return std::nullopt;
  return std::filesystem::path(raw) / L"com.quorvane.desktop";
}

}  // namespace quorvane
