#pragma once
// Errors the product promises are values carrying their exact text.
#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace base
