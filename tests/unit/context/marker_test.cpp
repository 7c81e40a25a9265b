/*
 * Tests the version marker on three levels: the decision on a text alone, the read and rewrite
 * sequence against an in-memory file system, and the same sequence on a real disk. A decision is
 * clear only if a readable, valid UTF-8 marker differs from the current version once white space
 * is trimmed from its ends; a missing or invalid marker means keep. update_marker then tries to
 * write the current version whatever the decision was, and a failed write does not change the
 * result.
 */
#include "marker.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "../temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kVersion = "0.1.4";

TEST(MarkerDecision, ComparesTrimmedValidText) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    MarkerDecision want;
  };
  using enum MarkerDecision;
  // Validity is judged before the text is compared: 0.1.3 followed by a stray byte gives keep,
  // while plain 0.1.3 gives clear. An empty marker is valid text that differs, so it clears,
  // unlike a missing one.
  const Case kCases[] = {
      {"missing", std::nullopt, keep},
      {"same", "0.1.4", keep},
      {"changed", "0.1.3", clear},
      {"newer", "0.2.0", clear},
      {"line end", "0.1.4\n", keep},
      {"crlf", "0.1.4\r\n", keep},
      {"spaces both ends", "  0.1.4  ", keep},
      {"tabs and form feed", "\t\v\f0.1.4\t", keep},
      {"no-break space", "\u00A00.1.4\u00A0", keep},
      {"em space", "\u20030.1.4\u2003", keep},
      {"ideographic space", "\u30000.1.4\u3000", keep},
      {"next line and separators", "\u0085\u20280.1.4\u2029\u202F\u205F\u1680", keep},
      {"zero width space is no white space", "\u200B0.1.4", clear},
      {"byte order mark is no white space", "\uFEFF0.1.4", clear},
      {"space inside", "0.1. 4", clear},
      {"prefix", "v0.1.4", clear},
      {"longer", "0.1.40", clear},
      {"empty", "", clear},
      {"only white space", " \n\u3000", clear},
      {"invalid byte", "0.1.4\xff", keep},
      {"overlong slash",
       "\xc0\xaf"
       "0.1.4",
       keep},
      {"lone continuation", "0.1.3\x80", keep},
      {"truncated sequence", "0.1.3\xe2\x80", keep},
      {"surrogate",
       "\xed\xa0\x80"
       "0.1.3",
       keep},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", keep},
      {"valid non-ASCII other text", "0.1.3\u00e9", clear},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_marker(c.content, kVersion), c.want);
  }
}

TEST(MarkerText, Utf8AndTrim) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("\U0010FFFF \u00e9 \u20ac"));
  EXPECT_FALSE(valid_utf8("\xe0\x80\x80"));  // overlong
  EXPECT_FALSE(valid_utf8("\xf8\x88\x80\x80\x80"));
  // Only the ends are trimmed; the space between a and b stays.
  EXPECT_EQ(trim_unicode_space("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u00e9"), "\u00e9");  // U+00E9's last byte is no space
  EXPECT_EQ(trim_unicode_space(" \u2003 "), "");
}

// In-memory file system that records what the marker logic did.
class FakeFiles : public MarkerFiles {
 public:
  // Each operation is logged before its outcome is known, so failed attempts show up in calls too.
  std::optional<std::string> read(const fs::path& file) override {
    calls.push_back("read " + file.string());
    auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool create_directories(const fs::path& dir) override {
    calls.push_back("mkdir " + dir.string());
    return writable;
  }
  bool write(const fs::path& file, std::string_view content) override {
    calls.push_back("write " + file.string());
    // A refused write leaves the map untouched, which is why the unwritable case that starts with
    // 0.1.3 must still hold 0.1.3 afterwards.
    if (!writable) return false;
    files[file] = std::string(content);
    return true;
  }
  std::map<fs::path, std::string> files;
  std::vector<std::string> calls;
  bool writable = true;
};

TEST(UpdateMarker, DecidesThenRewrites) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool writable;
    MarkerDecision want;
    std::optional<std::string> after;
  };
  using enum MarkerDecision;
  const Case kCases[] = {
      {"first start", std::nullopt, true, keep, "0.1.4"},
      {"same version", "0.1.4", true, keep, "0.1.4"},
      {"version changed", "0.1.3", true, clear, "0.1.4"},
      {"line end normalised", "0.1.4\n", true, keep, "0.1.4"},
      {"invalid UTF-8 rewritten", "\xff\xfe", true, keep, "0.1.4"},
      {"unwritable, changed", "0.1.3", false, clear, "0.1.3"},
      {"unwritable, first start", std::nullopt, false, keep, std::nullopt},
  };
  const fs::path dir = "/data/com.quorvane.desktop";
  const fs::path file = dir / "shell-version";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeFiles files;
    files.writable = c.writable;
    // Set directly in the map, so the setup adds nothing to the recorded calls.
    if (c.before) files.files[file] = *c.before;
    EXPECT_EQ(update_marker(files, dir, kVersion), c.want);
    // The same three calls are expected in every case: the marker is rewritten even when the
    // version is unchanged, and the write is tried even after the directory could not be created.
    // Reading has to come first, or the old version would be lost before the decision.
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{"read " + file.string(), "mkdir " + dir.string(),
                                        "write " + file.string()}));
    const auto it = files.files.find(file);
    EXPECT_EQ(it == files.files.end() ? std::nullopt : std::optional(it->second), c.after);
  }
}

class DiskMarker : public ::testing::Test {
 protected:
  void SetUp() override { root_ = qv_test::make_temp_dir("qv-marker"); }
  // The owner's permissions are restored first, because a test may have taken write access from
  // the root, which would block the removal. The error code overloads keep a failed cleanup from
  // throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Reads the file without going through disk_, so a fault in its read cannot hide one in its
  // write.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path root_;
  DiskMarkerFiles disk_;
};

TEST_F(DiskMarker, CreatesParentsAndWritesVersionWithoutLineEnd) {
  const auto dir = root_ / "a" / "b" / "com.quorvane.desktop";
  EXPECT_EQ(update_marker(disk_, dir, kVersion), MarkerDecision::keep);
  EXPECT_EQ(contents(dir / "shell-version"), "0.1.4");
  // The second run finds the 0.1.4 written by the first. The next one compares that with 0.1.5,
  // clears, and leaves 0.1.5 behind.
  EXPECT_EQ(update_marker(disk_, dir, kVersion), MarkerDecision::keep);
  EXPECT_EQ(update_marker(disk_, dir, "0.1.5"), MarkerDecision::clear);
  EXPECT_EQ(contents(dir / "shell-version"), "0.1.5");
}

TEST_F(DiskMarker, ReadsBytesAsTheyAre) {
  // The explicit length of 6 keeps the NUL at the end; without it the string would stop after five
  // characters.
  std::ofstream(root_ / "shell-version", std::ios::binary) << std::string("0.1.4\0", 6);
  EXPECT_EQ(disk_.read(root_ / "shell-version"), std::string("0.1.4\0", 6));
  EXPECT_EQ(update_marker(disk_, root_, kVersion), MarkerDecision::clear);  // NUL is no space
  EXPECT_EQ(disk_.read(root_ / "missing"), std::nullopt);
}

TEST_F(DiskMarker, ADirectoryInThePlaceOfTheMarkerIsNoMarker) {
  fs::create_directory(root_ / "shell-version");
  EXPECT_EQ(disk_.read(root_ / "shell-version"), std::nullopt);
  // An unreadable marker counts as missing, so the decision is keep although nothing can be
  // written in its place.
  EXPECT_EQ(update_marker(disk_, root_, kVersion), MarkerDecision::keep);
  EXPECT_FALSE(disk_.write(root_ / "shell-version", "0.1.4"));
}

TEST_F(DiskMarker, UnwritableDirectoryIsIgnored) {
#ifdef _WIN32
  const bool permission_bits_bind = false;  // a read-only directory still takes new files
#else
  const bool permission_bits_bind = geteuid() != 0;  // root writes through them
#endif
  // Where permission bits would not stop the write, a regular file in the parent's place does, so
  // the failure is exercised on each platform and for root as well.
  if (!permission_bits_bind) {
    // A file where the directory should be blocks it.
    std::ofstream(root_ / "blocked") << "x";
    const auto dir = root_ / "blocked" / "com.quorvane.desktop";
    EXPECT_EQ(update_marker(disk_, dir, kVersion), MarkerDecision::keep);
    EXPECT_FALSE(disk_.create_directories(dir));
    EXPECT_FALSE(fs::exists(dir));
  } else {
    // Read and execute stay set, so paths below the root can still be looked up and only creating
    // entries fails.
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    const auto dir = root_ / "com.quorvane.desktop";
    EXPECT_EQ(update_marker(disk_, dir, kVersion), MarkerDecision::keep);
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace quorvane
