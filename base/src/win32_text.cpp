/*
 * Converts text between UTF-8 and UTF-16 and words failed system calls. Towards UTF-16 the system
 * decodes; towards UTF-8 one hand-written decoder serves both the lossy and the strict form,
 * differing only at unpaired surrogates. Error text is fetched as UTF-16 and goes through the
 * lossy form, so a malformed message still yields text.
 */
#include "base/win32_text.h"

#include <cstdio>
#include <memory>

namespace base::win {
namespace {

// Does not check its argument: the caller must have dealt with surrogates already. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Decodes `text` into `out`; each unpaired surrogate either becomes U+FFFD (`lossy`) or ends the
// decoding with false.
bool decode_utf16(std::wstring_view text, std::string& out, bool lossy) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xdc00 && next <= 0xdfff) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
        ++i;
        continue;
      }
    }
    // Reached by a low half with no high half before it, or a high half with no low half after it.
    // Just this unit is consumed, so the next is decoded on its own.
    if (unit >= 0xd800 && unit <= 0xdfff) {
      if (!lossy) return false;
      append_utf8(out, 0xfffd);
      continue;
    }
    append_utf8(out, unit);
  }
  return true;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS the system replaces what it cannot decode with U+FFFD.
  const int size = static_cast<int>(utf8.size());
  // With no buffer the call only counts the units needed; the explicit length keeps a terminator
  // out of that count.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  decode_utf16(wide, out, true);
  return out;
}

std::optional<std::string> to_utf8_strict(std::wstring_view wide) {
  std::string out;
  if (!decode_utf16(wide, out, false)) return std::nullopt;
  return out;
}

std::string hresult_hex(HRESULT status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(status));
  return buffer;
}

std::string error_text(HRESULT status) {
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // The system allocated this buffer, so LocalFree must release it; the owner has to outlive the
  // view into it below.
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(raw, &LocalFree);
  std::wstring_view message =
      length > 0 && raw != nullptr ? std::wstring_view(raw, length) : std::wstring_view();
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  // Covers both a failed lookup and a message that was nothing but blanks and line ends.
  if (message.empty()) return hresult_hex(status);
  return to_utf8(message) + " (" + hresult_hex(status) + ")";
}

}  // namespace base::win
