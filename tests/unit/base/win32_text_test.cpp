// The Windows side's text conversions and the system's error texts, on the real system calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/win32_text.h"

namespace {

using base::win::error_text;
using base::win::hresult_hex;
using base::win::to_utf8;
using base::win::to_utf8_strict;
using base::win::to_wide;

// Each row holds one UTF-16 input and both results. An unpaired surrogate makes the strict
// conversion return nullopt, while the lossy one puts U+FFFD (EF BF BD) in its place and keeps the
// text around it.
TEST(Win32Text, Utf16ToUtf8StrictAndLossy) {
  struct Case {
    const char* name;
    std::wstring in;
    std::optional<std::string> strict;
    std::string lossy;
  };
  // D83C DFA7 is 0x10000 + (0x3C << 10) + 0x3A7 = U+1F3A7, or F0 9F 8E A7 in UTF-8. With two high
  // surrogates before a low one, only the first is replaced; the second still forms its pair.
  // Literals are split before "b" because it would otherwise be read as another hex digit of the
  // escape.
  const Case cases[] = {
      {"ascii", L"{0.0.0.00000000}.{ab}", "{0.0.0.00000000}.{ab}", "{0.0.0.00000000}.{ab}"},
      {"empty", L"", "", ""},
      {"two and three bytes", L"Lautsprecher \u00c4 \u2014 x",
       "Lautsprecher \xc3\x84 \xe2\x80\x94 x", "Lautsprecher \xc3\x84 \xe2\x80\x94 x"},
      {"surrogate pair", std::wstring{L'a', wchar_t(0xd83c), wchar_t(0xdfa7)}, "a\xf0\x9f\x8e\xa7",
       "a\xf0\x9f\x8e\xa7"},
      {"lone high surrogate", std::wstring{L'a', wchar_t(0xd83c), L'b'}, std::nullopt,
       "a\xef\xbf\xbd"
       "b"},
      {"lone low surrogate", std::wstring{wchar_t(0xdfa7), L'b'}, std::nullopt,
       "\xef\xbf\xbd"
       "b"},
      {"high surrogate at the end", std::wstring{L'a', wchar_t(0xd83c)}, std::nullopt,
       "a\xef\xbf\xbd"},
      {"two high surrogates", std::wstring{wchar_t(0xd83c), wchar_t(0xd83c), wchar_t(0xdfa7)},
       std::nullopt, "\xef\xbf\xbd\xf0\x9f\x8e\xa7"},
      {"embedded zero", std::wstring{L'a', L'\0', L'b'}, std::string("a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_strict(c.in), c.strict);
    EXPECT_EQ(to_utf8(c.in), c.lossy);
  }
}

TEST(Win32Text, Utf8ToUtf16) {
  struct Case {
    const char* name;
    std::string in;
    std::wstring out;
  };
  // A sequence cut short gives one U+FFFD for the whole piece: E2 80 becomes a single replacement,
  // not one per byte.
  const Case cases[] = {
      {"empty", "", L""},
      {"ascii", "C:\\Users\\a", L"C:\\Users\\a"},
      {"two and three bytes", "\xc3\x84 \xe2\x80\x94", L"\u00c4 \u2014"},
      {"four bytes become a surrogate pair", "a\xf0\x9f\x8e\xa7",
       std::wstring{L'a', wchar_t(0xd83c), wchar_t(0xdfa7)}},
      {"a stray continuation byte",
       "a\x80"
       "b",
       L"a\ufffd"
       L"b"},
      {"a sequence cut short at the end", "a\xe2\x80", L"a\ufffd"},
      {"embedded zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_wide(c.in), c.out);
  }
  // Whatever is valid comes back unchanged.
  const std::string text = "Kopfh\xc3\xb6rer \xe2\x80\x94 \xf0\x9f\x8e\xa7 (2)";
  EXPECT_EQ(to_utf8(to_wide(text)), text);
}

TEST(Win32Text, ErrorText) {
  // The codes print as unsigned with eight digits, so a negative HRESULT shows no minus sign and
  // S_OK keeps its zeros.
  EXPECT_EQ(hresult_hex(static_cast<HRESULT>(0x88890003)), "0x88890003");
  EXPECT_EQ(hresult_hex(S_OK), "0x00000000");
  EXPECT_EQ(hresult_hex(E_POINTER), "0x80004003");

  // Codes the system has a message for: the message, one blank, the code in parentheses, and no
  // line end or trailing blank from the message table. A Win32 error goes in as its HRESULT.
  for (const HRESULT status : {E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK}) {
    const std::string text = error_text(status);
    SCOPED_TRACE(text);
    const std::string suffix = " (" + hresult_hex(status) + ")";
    // This has to stop the test on failure: with a shorter text the index computed below would
    // wrap around. It also means that at least two characters stand before the suffix.
    ASSERT_GT(text.size(), suffix.size() + 1);
    EXPECT_TRUE(text.ends_with(suffix));
    // The suffix brings its own blank, so another one here would be left over from the system's
    // message.
    EXPECT_NE(text[text.size() - suffix.size() - 1], ' ');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text[0], ' ');
  }
  EXPECT_NE(error_text(E_ACCESSDENIED), error_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));

  // A code without a message: the code alone.
  EXPECT_EQ(error_text(static_cast<HRESULT>(0xA0B1C2D3)), "0xA0B1C2D3");
}

}  // namespace
