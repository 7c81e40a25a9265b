#pragma once
// The Windows backend of the shell: what the program and the tests use of it.
#include <string>
#include <string_view>

namespace shell::win32 {

// UTF-8 to UTF-16 and back, for the system's wide-character calls; undecodable input becomes
// U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::wstring_view wide);

}  // namespace shell::win32
