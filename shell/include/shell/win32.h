#pragma once
// The Windows backend of the shell: what exists of it in this build, for the program and tests.
#include <string>
#include <string_view>

namespace shell::win32 {

// Why the Windows build cannot build an application once the web view runtime was found: the
// application's window on that runtime is not assembled in this build yet.
inline constexpr std::string_view kNoWebViewHost =
    "this build has no window host on the web view runtime yet";

// UTF-8 to UTF-16 and back, for the system's wide-character calls; undecodable input becomes
// U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::wstring_view wide);

}  // namespace shell::win32
