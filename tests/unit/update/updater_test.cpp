/*
 * Drives an Updater through check, download and package lookup against a fake HTTP client, and
 * compares its answers and error texts word for word. A test first registers responses by address
 * in the shared fake, then calls check, whose answer carries a numeric handle; download takes that
 * handle and gives a second one, under which the verified file is found. The fake also records the
 * requests, so a test can see what was sent or that nothing was. Keys and signatures are real ones
 * made by the minisign tool for each test, so signature checking runs against true data.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include "fake_http.h"
#include "support.h"
#include "update/texts.h"

namespace update {
namespace {

using namespace update_test;

// The three placeholders are filled from the values make() configures. Responses are registered
// under the expanded address below, so a change to the version or target in make() needs the same
// change there.
constexpr const char* kEndpoint =
    "https://updates.example.com/u/{{target}}/{{arch}}/{{current_version}}";
constexpr const char* kExpanded = "https://updates.example.com/u/linux/x86_64/0.1.4";
constexpr const char* kPackageUrl = "https://cdn.example.com/quorvane-0.1.5.deb";

class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the key must exist before anything can be signed, and the package must be
  // on disk before sign() runs the tool on it.
  void SetUp() override {
    key = make_key(dir.path, "project");
    package = std::string(3000, 'p') + "the new version";
    // The package is 3000 + 15 = 3015 bytes long, a number the progress test counts on in its
    // expected events.
    write_file(dir.path / "pkg", package);
    signature = sign(dir.path / "pkg", key);
  }
  // Each call gives a fresh Updater with handles of its own, while the fake HTTP client is the
  // same one, so requests add up over several updaters within a test.
  Updater make(std::string endpoint = kEndpoint) {
    UpdaterConfig config{
        {"0.1.4", "linux", "x86_64", "deb"}, std::move(endpoint), key.public_base64};
    // Downloads get a separate directory, apart from the keys and the signed package in dir.
    config.temp_parent = downloads.path;
    return Updater(std::move(config), http);
  }
  // The platform key joins target, architecture and package kind as make() sets them: linux,
  // x86_64 and deb. The arguments are pasted into the JSON unescaped, so they must hold no quote
  // or backslash; Base64 text and plain versions meet that.
  std::string release(const std::string& version, const std::string& sig) const {
    return R"({"version":")" + version +
           R"(","notes":"Better capture","pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64-deb":{"signature":")" +
           sig + R"(","url":")" + kPackageUrl + R"("}}})";
  }
  // A later call replaces the earlier answer, so a test can change what the next check sees.
  void serve_release(const std::string& version, const std::string& sig) {
    http->responses[kExpanded] = {200, release(version, sig)};
  }

  TempDir dir;
  TempDir downloads;  // the private folders of downloads go here
  KeyPair key;
  std::string package;
  std::string signature;
  // Shared with every Updater from make(), which lets a test read the recorded requests and change
  // the responses after the updater was built.
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
};

TEST_F(UpdaterTest, DescriptionKeysInOrder) {
  serve_release("0.1.5", signature);
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->is_object());
  std::vector<std::string> keys;
  // The keys are collected as the object iterates them. The expected order is not alphabetical, so
  // an object type that sorts its keys would fail here.
  for (const auto& [k, v] : d->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                            "rawJson"}));
  EXPECT_EQ((*d)["currentVersion"], "0.1.4");
  EXPECT_EQ((*d)["version"], "0.1.5");
  EXPECT_EQ((*d)["date"], "2024-05-01T12:00:00Z");
  EXPECT_EQ((*d)["body"], "Better capture");
  // Comparing the dumped text rather than the values also pins the key order inside the raw
  // description.
  EXPECT_EQ((*d)["rawJson"].dump(),
            nlohmann::ordered_json::parse(release("0.1.5", signature)).dump());
  EXPECT_TRUE(u.update((*d)["rid"].get<Rid>()));

  // Without notes and date the keys stay, as null.
  http->responses[kExpanded] = {200, R"({"version":"0.2.0","url":"https://a/b","signature":"s"})"};
  // This description has no platforms object; its url and signature stand at the top level and are
  // accepted there.
  d = u.check({});
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE((*d)["date"].is_null());
  EXPECT_TRUE((*d)["body"].is_null());
  EXPECT_NE((*d)["rid"], 1) << "every check makes a new handle";
}

// A service (or whoever answers in its place before any signature is checked) cannot make the
// check build an answer the program would have to write out recursively.
TEST_F(UpdaterTest, ADeeplyNestedDescriptionFailsTheCheck) {
  // The brackets are balanced and the document is valid JSON, so the refusal comes from its depth
  // and not from a syntax error.
  const std::string deep = R"({"version":"0.1.5","url":"https://a/b","signature":"s","x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  http->responses[kExpanded] = {200, deep};
  auto u = make();
  auto d = u.check({});
  ASSERT_FALSE(d) << "offered a description nested 100,000 levels deep";
  EXPECT_EQ(d.error(), std::string(text::kDeserialize) +
                           "the description is nested more than 128 levels deep");
}

TEST_F(UpdaterTest, RequestCarriesHeadersTimeoutAndProxy) {
  serve_release("0.1.5", signature);
  auto u = make();
  CheckOptions o;
  // The lower-case accept is deliberate: it has to displace the default Accept header although the
  // spelling differs.
  o.headers = {{"X-Workspace", "acme"}, {"accept", "application/vnd.acme+json"}};
  o.timeout = std::chrono::milliseconds(2500);
  o.proxy = "http://proxy.example.com:3128";
  ASSERT_TRUE(u.check(o));
  ASSERT_EQ(http->requests.size(), 1u);
  const auto& r = http->requests[0];
  EXPECT_EQ(r.url, kExpanded);
  // The default Accept is gone because the caller gave its own, while the default User-Agent,
  // built from the current version, stays.
  EXPECT_EQ(r.headers, (Headers{{"User-Agent", "quorvane-updater/0.1.4"},
                                {"X-Workspace", "acme"},
                                {"accept", "application/vnd.acme+json"}}));
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.proxy, "http://proxy.example.com:3128");

  // A second check on the same updater with empty options shows that headers, time-out and proxy
  // of the first one are not carried over.
  ASSERT_TRUE(u.check({}));
  EXPECT_EQ(http->requests[1].headers,
            (Headers{{"Accept", "application/json"}, {"User-Agent", "quorvane-updater/0.1.4"}}));
  // Without a time-out of the page's own, the whole transfer still has a bound.
  EXPECT_EQ(http->requests[1].timeout, kDefaultCheckTimeout);
  EXPECT_FALSE(http->requests[1].proxy);
}

TEST_F(UpdaterTest, CheckAnswers) {
  struct Case {
    const char* name;
    FakeResponse response;
    CheckOptions options;
    bool offered;
    std::string error;  // whole text; or a prefix ending ": "
  };
  // The signature here is the plain word sig, which is no valid signature. The check still offers
  // the update, since signatures are verified only on download.
  const auto rel = [&](const char* v) { return release(v, "sig"); };
  // An empty error means the check must succeed, and then offered tells an update from a null
  // answer. Allowing downgrades lets 0.1.3 through but not 0.1.4, because an equal version is no
  // update either way. The 500 case carries a good description to show that the status decides
  // before the body. The target option changes which platforms entry is looked up.
  const Case kCases[] = {
      {"204 is no update", {204, ""}, {}, false, ""},
      {"204 with a body is still no update", {204, "{}"}, {}, false, ""},
      {"newer", {200, rel("0.1.5")}, {}, true, ""},
      {"201 is a description too", {201, rel("0.1.5")}, {}, true, ""},
      {"same version", {200, rel("0.1.4")}, {}, false, ""},
      {"same version with downgrades", {200, rel("0.1.4")}, {.allow_downgrades = true}, false, ""},
      {"older", {200, rel("0.1.3")}, {}, false, ""},
      {"older with downgrades", {200, rel("0.1.3")}, {.allow_downgrades = true}, true, ""},
      {"404", {404, "not here"}, {}, false, "Could not fetch a valid release JSON from the remote"},
      {"500",
       {500, rel("0.1.5")},
       {},
       false,
       "Could not fetch a valid release JSON from the remote"},
      {"304", {304, ""}, {}, false, "Could not fetch a valid release JSON from the remote"},
      {"transport failure",
       {.error = HttpError{HttpError::Kind::kTransport, "Connection refused"}},
       {},
       false,
       "Could not fetch a valid release JSON from the remote"},
      {"redirected to plain HTTP",
       {.error = HttpError{HttpError::Kind::kInsecure, "http"}},
       {},
       false,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"bad JSON", {200, "{\"version\":"}, {}, false, "failed to deserialize update response: "},
      {"missing url",
       {200, R"({"version":"0.1.5","signature":"s"})"},
       {},
       false,
       "the `url` field was not set on the updater response"},
      {"missing signature",
       {200, R"({"version":"0.1.5","url":"https://a"})"},
       {},
       false,
       "the `signature` field was not set on the updater response"},
      {"platform missing",
       {200, rel("0.1.5")},
       {.target = "windows-x86_64"},
       false,
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {"bad pub_date",
       {200, R"({"version":"0.1.5","pub_date":"May 1st","url":"https://a","signature":"s"})"},
       {},
       false,
       "invalid value for `pub_date`: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http->responses[kExpanded] = c.response;
    auto u = make();
    auto d = u.check(c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      // A text ending in a colon and a space is followed by a detail that is not pinned here, so
      // only the beginning is compared.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
      } else {
        EXPECT_EQ(d.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(!d->is_null(), c.offered);
  }
}

TEST_F(UpdaterTest, PlainHttpEndpointSendsNothing) {
  // Covers a plain scheme, a different scheme and an address with no scheme.
  for (const char* endpoint :
       {"http://updates.example.com/u", "ftp://updates.example.com/u", "updates.example.com/u"}) {
    SCOPED_TRACE(endpoint);
    auto u = make(endpoint);
    auto d = u.check({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // Looked at after the loop, so it holds for all three endpoints: each is refused before a
  // request goes out.
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(UpdaterTest, DownloadPostsProgressInOrderAndVerifies) {
  serve_release("0.1.5", signature);
  // The last two values are the announced length and the chunk size. With 1024 bytes a chunk, 3015
  // bytes arrive as 1024, 1024 and 967.
  http->responses[kPackageUrl] = {200, package, package.size(), 1024};
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  std::vector<std::string> events;
  DownloadOptions o;
  o.headers = {{"Authorization", "Bearer t"}};
  auto bytes_rid =
      u.download((*d)["rid"], o, [&](std::string e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(bytes_rid) << bytes_rid.error();
  // The texts are compared whole, so the field order within an event matters as much as the order
  // of the events.
  EXPECT_EQ(events,
            (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":3015}})",
                                      R"({"event":"Progress","data":{"chunkLength":1024}})",
                                      R"({"event":"Progress","data":{"chunkLength":1024}})",
                                      R"({"event":"Progress","data":{"chunkLength":967}})",
                                      R"({"event":"Finished"})"}));
  // The second handle leads to the file on disk, which must hold exactly the bytes served.
  auto downloaded = u.package(*bytes_rid);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(read_text((*downloaded)->file()), package);
  // The check sent its request first, so the last one recorded is the download.
  const auto& req = http->requests.back();
  EXPECT_EQ(req.headers, (Headers{{"Accept", "application/octet-stream"},
                                  {"User-Agent", "quorvane-updater/0.1.4"},
                                  {"Authorization", "Bearer t"}}));
  EXPECT_TRUE(u.update((*d)["rid"].get<Rid>())) << "the update stays for install";
}

TEST_F(UpdaterTest, DownloadWithoutLengthAnnouncesNull) {
  serve_release("0.1.5", signature);
  // No length is announced, and the chunk size of 5000 exceeds the 3015 bytes, so the body comes
  // in one piece: Started, one Progress and Finished make three events.
  http->responses[kPackageUrl] = {200, package, std::nullopt, 5000};
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  std::vector<std::string> events;
  ASSERT_TRUE(u.download((*d)["rid"], {}, [&](std::string e) { events.push_back(std::move(e)); }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"event":"Started","data":{"contentLength":null}})");
}

TEST_F(UpdaterTest, DownloadFailures) {
  // A well-formed signature over the very same bytes, but made with a key that is not the
  // configured one.
  const auto other = make_key(dir.path, "other");
  // A second file name keeps this signature file apart from the one SetUp made, as sign() derives
  // its name from the signed file.
  write_file(dir.path / "pkg2", package);
  const auto other_sig = sign(dir.path / "pkg2", other);
  std::string tampered = package;
  // Only the last byte changes and the length stays the same, so nothing but the signature can
  // tell the difference.
  tampered.back() = '!';

  struct Case {
    const char* name;
    std::string signature;
    FakeResponse response;
    std::string error;  // whole, or prefix ending ": "
    std::size_t events;
  };
  const Case kCases[] = {
      {"404", signature, {404, "gone"}, "Download request failed with status: 404", 0},
      {"tampered", signature, {200, tampered}, std::string(text::kBadSignature), 0},
      {"another key", other_sig, {200, package}, std::string(text::kBadSignature), 0},
      {"signature not Base64", "@@@", {200, package}, std::string(text::kBadSignature), 0},
      {"transport",
       signature,
       {.error = HttpError{HttpError::Kind::kTransport, "timed out"}},
       "Download request failed: timed out",
       0},
      {"redirect to http",
       signature,
       {.error = HttpError{HttpError::Kind::kInsecure, "x"}},
       "The configured updater endpoint must use a secure protocol like `https`.",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    serve_release("0.1.5", c.signature);
    http->responses[kPackageUrl] = c.response;
    auto u = make();
    auto d = u.check({});
    // The check succeeds in every case, even for a signature that is not Base64; the failures
    // belong to the download alone.
    ASSERT_TRUE(d && !d->is_null());
    const Rid rid = (*d)["rid"];
    auto r = u.download(rid, {}, {});
    ASSERT_FALSE(r);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // No handle of verified bytes was made: the next one is the one after the update's.
    EXPECT_FALSE(u.package(rid + 1));
  }
}

TEST_F(UpdaterTest, PackageAddressMustBeHttps) {
  // The description itself comes from the https endpoint, and only the package address in it is
  // plain HTTP. The check offers it, and the download then refuses.
  http->responses[kExpanded] = {
      200, R"({"version":"0.1.5","url":"http://cdn.example.com/p","signature":"s"})"};
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  // Counted after the check, whose own request is already in the list, so an equal count later
  // means the download sent nothing.
  const auto before = http->requests.size();
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(http->requests.size(), before);
}

TEST_F(UpdaterTest, Handles) {
  auto u = make();
  // Before any check there are no handles, and all three lookups answer an unknown number with the
  // same text.
  EXPECT_EQ(u.update(7).error(), "resource id 7 is invalid");
  EXPECT_EQ(u.package(7).error(), "resource id 7 is invalid");
  EXPECT_EQ(u.download(7, {}, {}).error(), "resource id 7 is invalid");
  serve_release("0.1.5", signature);
  http->responses[kPackageUrl] = {200, package};
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  const Rid rid = (*d)["rid"];
  auto b = u.download(rid, {}, {});
  ASSERT_TRUE(b);
  // Both kinds of handle are numbers, so a lookup must also compare the kind and not just find the
  // number.
  EXPECT_FALSE(u.package(rid)) << "an update handle is no bytes handle";
  EXPECT_FALSE(u.update(*b)) << "a bytes handle is no update handle";
  // The first drop removes the entry and reports success; after it the handle finds nothing and a
  // second drop reports false.
  EXPECT_TRUE(u.drop(*b));
  EXPECT_FALSE(u.package(*b));
  EXPECT_FALSE(u.drop(*b));
}

}  // namespace
}  // namespace update
