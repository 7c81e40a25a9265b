/*
 * Tells whether the version recorded by an earlier start differs from the running one, then
 * records the running one. The decision works on text alone, while file access goes through
 * MarkerFiles, which DiskMarkerFiles implements on the real file system. The stored text must be
 * valid UTF-8 and is trimmed of Unicode white space before it is compared.
 */
#include "marker.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace quorvane {
namespace {

// Length of the UTF-8 sequence starting `s` and its code point, or 0 when malformed.
std::size_t decode(std::string_view s, char32_t& cp) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the ASCII
  // test below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unconditionally, so the text must not be empty; both callers loop only
  // while it is not.
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80,
    // and is refused as an overlong form.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    // Each continuation byte adds six bits: for C2 A0, cp starts at 2, and (2 << 6) | 0x20 gives
    // 0xA0, the no-break space.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, values past the last Unicode code point, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The White_Space property of the Unicode character database.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    const auto n = decode(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Returns a view into the caller's text, which must outlive it. Trimming stops at a malformed
// sequence on either side.
std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    const auto n = decode(text, cp);
    if (n == 0 || !is_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // For a trailing E3 80 80, start has moved back two bytes, so the whole sequence decodes to
    // 0x3000 and is removed as one space.
    const auto n = decode(text.substr(start), cp);
    if (n == 0 || !is_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// A missing, unreadable or non-UTF-8 marker proves no version change, so the data is kept.
// "0.1.4\n" matches "0.1.4"; an empty file matches no non-empty version and clears.
MarkerDecision decide_marker(const std::optional<std::string>& content, std::string_view version) {
  if (!content || !valid_utf8(*content)) return MarkerDecision::keep;
  return trim_unicode_space(*content) == version ? MarkerDecision::keep : MarkerDecision::clear;
}

MarkerDecision read_marker(MarkerFiles& files, const std::filesystem::path& data_dir,
                           std::string_view version) {
  return decide_marker(files.read(data_dir / kMarkerFileName), version);
}

void write_marker(MarkerFiles& files, const std::filesystem::path& data_dir,
                  std::string_view version) {
  // Both results are ignored on purpose: a marker that cannot be written only means the next
  // start cannot tell whether the version changed.
  (void)files.create_directories(data_dir);
  (void)files.write(data_dir / kMarkerFileName, version);
}

MarkerDecision update_marker(MarkerFiles& files, const std::filesystem::path& data_dir,
                             std::string_view version) {
  // Must come before the write, which replaces the old version; the other way round a successful
  // write would hide every change.
  const auto decision = read_marker(files, data_dir, version);
  write_marker(files, data_dir, version);
  return decision;
}

std::optional<std::string> DiskMarkerFiles::read(const std::filesystem::path& file) {
  // A directory opens like a file here and reads as empty; it is no marker.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool DiskMarkerFiles::create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories returns false for a directory that already exists, so success is judged by
  // the error code and by what is there now.
  return !ec && std::filesystem::is_directory(dir, ec);
}

bool DiskMarkerFiles::write(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write error such as a full disk may only show in the stream
  // state afterwards.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace quorvane
