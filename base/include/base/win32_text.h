#pragma once
// Text on the Windows side: UTF-8 to and from the system's UTF-16, and the system's text for a
// failed call. Built only for Windows.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace base::win {

// UTF-8 to UTF-16 for the system's wide-character calls; every undecodable byte sequence becomes
// U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string to_utf8(std::wstring_view wide);
// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate (for identifiers, which
// must round-trip exactly).
[[nodiscard]] std::optional<std::string> to_utf8_strict(std::wstring_view wide);

// The status written as "0x" and eight upper-case hexadecimal digits (two's complement).
[[nodiscard]] std::string hresult_hex(HRESULT status);
// The system's message for `status`, a blank and the code in parentheses:
// "Access is denied. (0x80070005)"; the code alone ("0xA0B1C2D3") when the system has no message
// for it. The message's line end is dropped. A Win32 error code is given as
// HRESULT_FROM_WIN32(code).
[[nodiscard]] std::string error_text(HRESULT status);

}  // namespace base::win
