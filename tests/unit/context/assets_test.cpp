/*
 * Compares the embedded files with the fixture files on disk, which are the reference for every
 * byte and size. The same nine files come in two sets: the first entry of one is marked as brotli,
 * that of the other is not, and both must give the same contents. Lookups go through lookup_asset,
 * which picks an entry and returns its unpacked bytes with a MIME type. The failure cases build
 * their own entries or spans from these sets.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "embed_fixture_br.h"
#include "embed_fixture_raw.h"

namespace quorvane {
namespace {

// Binary mode keeps line ends as they are on disk, so sizes can be compared. A file that cannot be
// opened is recorded as a failure and then reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(std::string_view relative) {
  return read_file(std::string(QV_FIXTURES) + "/" + std::string(relative));
}

TEST(EmbeddedFiles, KeepPathsOrderAndBytes) {
  for (auto files : {qv::embedded::fixture_br(), qv::embedded::fixture_raw()}) {
    // The fixed indexes below reach up to 8, so a shorter set has to stop the test here.
    ASSERT_EQ(files.size(), 9u);
    EXPECT_EQ(files[0].path, "index.html");
    EXPECT_EQ(files[5].path, "guide/index.html");
    EXPECT_EQ(files[8].path, "empty.txt");
    for (const auto& f : files) {
      SCOPED_TRACE(f.path);
      const std::string want = fixture(f.path);
      EXPECT_EQ(f.size, want.size());
      const auto bytes = asset_bytes(f);
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(*bytes, want);
    }
  }
  EXPECT_TRUE(qv::embedded::fixture_br()[0].brotli);
  EXPECT_FALSE(qv::embedded::fixture_raw()[0].brotli);
  EXPECT_EQ(qv::embedded::fixture_raw()[0].data.size(), fixture("index.html").size());
}

TEST(AssetLookup, FallsBackPathHtmlIndexThenRoot) {
  struct Case {
    const char* path;
    const char* served;  // fixture file that answers
    const char* mime;
  };
  const Case kCases[] = {
      {"/index.html", "index.html", "text/html"},
      {"index.html", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/about.html", "about.html", "text/html"},
      {"/about", "about.html", "text/html"},
      {"//about", "about.html", "text/html"},
      {"/news", "news", "application/octet-stream"},  // the path itself before path + ".html"
      {"/guide", "guide.html", "text/html"},          // path + ".html" before the folder's index
      {"/docs", "docs/index.html", "text/html"},
      {"/docs/", "docs/index.html", "text/html"},
      {"/style.css", "style.css", "text/css"},
      {"/empty.txt", "empty.txt", "text/plain"},
      {"/missing", "index.html", "text/html"},
      {"/docs/missing/deeper", "index.html", "text/html"},
      {"/About", "index.html", "text/html"},  // paths are case-sensitive
      {"/../index.html", "index.html", "text/html"},
  };
  for (auto files : {qv::embedded::fixture_br(), qv::embedded::fixture_raw()}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.path);
      const auto asset = lookup_asset(files, c.path);
      ASSERT_TRUE(asset.has_value()) << asset.error();
      EXPECT_EQ(asset->bytes, fixture(c.served));
      EXPECT_EQ(asset->mime_type, c.mime);
    }
  }
}

TEST(AssetLookup, FailsWithoutIndexOrWithCorruptData) {
  const auto files = qv::embedded::fixture_br();
  // Relies on index.html being the first entry, as checked in the first test.
  const auto without_index = files.subspan(1);  // drops index.html
  EXPECT_EQ(lookup_asset(without_index, "/missing").error(), "no embedded index.html");
  // The index is needed only when the fallback gets that far: about.html still answers here.
  EXPECT_TRUE(lookup_asset(without_index, "/about").has_value());

  const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  const qv::EmbeddedFile corrupt{"index.html", garbage, true, 40};
  EXPECT_EQ(lookup_asset({&corrupt, 1}, "/").error(),
            "embedded file index.html does not decompress");

  // A recorded size that disagrees with the stream is corruption too.
  qv::EmbeddedFile wrong_size = files[0];
  wrong_size.size += 1;
  EXPECT_FALSE(asset_bytes(wrong_size).has_value());
  // With a true size of n, the first check used n + 1 and this one uses n - 1, so both directions
  // are covered.
  wrong_size.size -= 2;
  EXPECT_FALSE(asset_bytes(wrong_size).has_value());
}

TEST(MimeType, FromTheExtension) {
  EXPECT_EQ(mime_type_for("a/b/page.HTML"), "text/html");
  EXPECT_EQ(mime_type_for("bridge.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("icon.png"), "image/png");
  // The dot belongs to the folder name, so the file has no extension.
  EXPECT_EQ(mime_type_for("dir.v2/file"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("archive.tar.zst"), "application/octet-stream");
}

}  // namespace
}  // namespace quorvane
