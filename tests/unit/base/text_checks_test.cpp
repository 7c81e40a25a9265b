/*
 * Runs base::valid_utf8 and base::json_nesting_depth over tables of inputs, with each row's name
 * traced so that a failure says which case broke.
 */
#include "base/text_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The row with a NUL gives its length, since a plain literal would end at the zero byte. Limits
  // come in pairs: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 is one higher and fails.
  const Case kCases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes, largest", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone FF", "\xFF", false},
      {"stray continuation", "a\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"cut at the end", "ok\xE2\x82", false},
      {"cut by ASCII",
       "\xE2"
       "a\xAC",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::valid_utf8(c.text), c.valid);
  }
}

TEST(JsonNestingDepth, CountsContainersOutsideTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  // The depth is the deepest level reached, not a count of containers: the mixed row opens object,
  // array, object, array for 4. Surplus closers do not push the level below zero, so "]]]}[" still
  // gives 1.
  const Case kCases[] = {
      {"scalar", "1", 0},
      {"flat object", R"({"a":1})", 1},
      {"mixed", R"({"a":[{"b":[]}],"c":{}})", 4},
      {"brackets in a text", R"({"a":"[[[{{{"})", 1},
      {"escaped quote in a text", R"(["\"[[[["])", 1},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 100000},
      {"unbalanced closers", "]]]}[", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json_nesting_depth(c.text), c.depth);
  }
}

}  // namespace
