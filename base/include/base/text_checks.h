#pragma once
// Checks on text from outside (pages, the update service) made before anything walks or
// echoes it.
#include <cstddef>
#include <string_view>

namespace base {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view text);

// The deepest nesting of arrays and objects in JSON text, counted in one pass without parsing
// (strings skipped), so that a deep value is refused before a parser or a writer walks it.
[[nodiscard]] std::size_t json_nesting_depth(std::string_view text);

}  // namespace base
