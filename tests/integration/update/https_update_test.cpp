// The updater against a real HTTPS service on this machine, through the platform's client
// (libcurl on Linux, WinHTTP under wine).
#include <gtest/gtest.h>

#include "update/texts.h"
#include "update/updater.h"
#include "update_server.h"

namespace update {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

class HttpsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(keys.path, "project");
    // A package large enough to arrive in several pieces.
    package.reserve(1 << 20);
    for (int i = 0; package.size() < (1 << 20); ++i) package += std::to_string(i) + ",";
    write_file(keys.path / "pkg", package);
    server.put("pkg", package);
    signature = sign(keys.path / "pkg", key);
  }
  Updater make(bool trust_ca = true, TransferLimits limits = {},
               std::uint64_t max_package = kMaxPackage) {
    HttpClientOptions o;
    if (trust_ca) o.extra_ca_file = server.ca;
    return Updater({{"0.1.4", "linux", "x86_64", "deb"},
                    server.https("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"),
                    key.public_base64,
                    limits,
                    max_package,
                    downloads.path},
                   make_http_client(o));
  }
  Json release(const std::string& url) const {
    return {{"version", "0.1.5"},
            {"notes", "Notes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-deb", {{"url", url}, {"signature", signature}}}}}};
  }
  static constexpr const char* kPath = "/api/desktop/update/linux/x86_64/0.1.4";

  TempDir keys;
  TempDir downloads;  // the downloads' private folders
  UpdateServer server;
  KeyPair key;
  std::string package;
  std::string signature;
};

TEST_F(HttpsUpdate, CheckSendsTheRequestAndReadsAnswers) {
  server.routes({{kPath, {{"status", 204}}}});
  auto u = make();
  CheckOptions o;
  o.headers = {{"X-Workspace", "acme"}};
  auto d = u.check(o);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->is_null()) << "204: no update";
  const auto req = server.requests().at(0);
  EXPECT_EQ(req["listener"], "https");
  EXPECT_EQ(req["path"], kPath);
  EXPECT_EQ(req["headers"]["Accept"], "application/json");
  EXPECT_EQ(req["headers"]["User-Agent"], "quorvane-updater/0.1.4");
  EXPECT_EQ(req["headers"]["X-Workspace"], "acme");

  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}}});
  d = u.check({});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["version"], "0.1.5");

  server.routes({{kPath, {{"status", 500}, {"body", release(server.https("/pkg")).dump()}}}});
  d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(HttpsUpdate, DownloadReportsProgressAndVerifies) {
  server.routes(
      {{kPath, {{"body", release(server.https("/pkg")).dump()}}}, {"/pkg", {{"file", "pkg"}}}});
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  std::vector<Json> events;
  auto rid = u.download((*d)["rid"], {{{"Authorization", "Bearer x"}}, 20s},
                        [&](std::string e) { events.push_back(Json::parse(e)); });
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_GE(events.size(), 4u) << "Started, several Progress, Finished";
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());
  auto downloaded = u.package(*rid);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(read_text((*downloaded)->file()), package);
  const auto req = server.requests().back();
  EXPECT_EQ(req["path"], "/pkg");
  EXPECT_EQ(req["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer x");
}

TEST_F(HttpsUpdate, DownloadWithoutAnnouncedLength) {
  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"file", "pkg"}, {"length", false}}}});
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  std::vector<Json> events;
  auto rid = u.download((*d)["rid"], {}, [&](std::string e) { events.push_back(Json::parse(e)); });
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_TRUE(events.front()["data"]["contentLength"].is_null());
}

TEST_F(HttpsUpdate, AttacksAreRefusedAndNothingIsKept) {
  std::string tampered = package;
  tampered[100] = '#';
  server.put("tampered", tampered);
  server.routes({{kPath, {{"body", release(server.https("/tampered")).dump()}}},
                 {"/tampered", {{"file", "tampered"}}}});
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  const Rid rid = (*d)["rid"];
  auto r = u.download(rid, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(text::kBadSignature)) << r.error();
  EXPECT_FALSE(u.package(rid + 1));

  server.routes({{kPath, {{"body", release(server.https("/missing")).dump()}}}});
  d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404");
}

TEST_F(HttpsUpdate, RedirectsStayOnHttps) {
  // HTTPS → HTTPS is followed.
  server.routes({{kPath, {{"status", 302}, {"location", server.https("/moved")}}},
                 {"/moved", {{"status", 204}}}});
  auto u = make();
  auto d = u.check({});
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->is_null());

  // HTTPS → HTTP is refused before anything is sent in the clear.
  server.routes({{kPath, {{"status", 302}, {"location", server.http(kPath)}}}});
  d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kInsecure);

  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"status", 301}, {"location", server.http("/pkg")}}}});
  d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInsecure);

  for (const auto& req : server.requests()) EXPECT_EQ(req["listener"], "https") << req.dump();
}

TEST_F(HttpsUpdate, PlainHttpEndpointIsNeverContacted) {
  server.routes({{kPath, {{"status", 204}}}});
  Updater u({{"0.1.4", "linux", "x86_64", "deb"}, server.http(kPath), key.public_base64},
            make_http_client({server.ca}));
  auto d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kInsecure);
  EXPECT_FALSE(fs::exists(server.dir.path / "requests.jsonl"));
}

TEST_F(HttpsUpdate, UntrustedCertificateFails) {
  server.routes({{kPath, {{"status", 204}}}});
  auto u = make(/*trust_ca=*/false);
  auto d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(HttpsUpdate, TimeoutAndProxyAreHonoured) {
  server.routes({{kPath, {{"status", 204}, {"delay", 3}}}});
  auto u = make();
  CheckOptions o;
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto d = u.check(o);
  ASSERT_FALSE(d);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  server.routes({{kPath, {{"status", 204}}}});
  CheckOptions p;
  p.proxy = "http://127.0.0.1:1";  // nothing listens there
  d = u.check(p);
  ASSERT_FALSE(d) << "the request went through the proxy setting";
  EXPECT_TRUE(u.check({}).has_value());
}

TEST_F(HttpsUpdate, StopTokenEndsATransfer) {
  server.routes({{kPath, {{"status", 204}, {"delay", 5}}}});
  auto u = make();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto d = u.check({}, stop.get_token());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), text::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpsUpdate, AnEndlessOrHugeDescriptionIsRefused) {
  auto u = make();
  for (const Json& route : {Json{{"endless", true}}, Json{{"announce", 2 << 20}, {"body", "{}"}}}) {
    SCOPED_TRACE(route.dump());
    server.routes({{kPath, route}});
    const auto start = std::chrono::steady_clock::now();
    auto d = u.check({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), text::kDescriptionTooLarge);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(HttpsUpdate, APackagePastTheBoundIsRefusedAndRemoved) {
  const std::string big(3 << 20, 'b');
  server.put("big", big);
  struct Case {
    const char* name;
    Json route;
    bool started;  // the bound was seen only while the body came in
  };
  const Case kCases[] = {
      {"endless", {{"endless", true}}, true},
      {"announced too large", {{"file", "big"}}, false},
      {"grows past the bound without announcing", {{"file", "big"}, {"length", false}}, true},
  };
  auto u = make(true, {}, 2 << 20);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.routes({{kPath, {{"body", release(server.https("/p")).dump()}}}, {"/p", c.route}});
    auto d = u.check({});
    ASSERT_TRUE(d && !d->is_null());
    std::vector<Json> events;
    auto r = u.download((*d)["rid"], {}, [&](std::string e) { events.push_back(Json::parse(e)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download request failed: the package is larger than 2097152 bytes");
    EXPECT_EQ(!events.empty(), c.started);
    EXPECT_TRUE(fs::is_empty(downloads.path)) << "nothing of the package is left";
  }
}

TEST_F(HttpsUpdate, ASlowTransferEndsWithoutAPageTimeOut) {
  server.put("slow", std::string(100, 's'));
  server.routes({{kPath, {{"body", release(server.https("/slow")).dump()}}},
                 {"/slow", {{"file", "slow"}, {"trickle", true}}}});
  auto u = make(true, {.connect_timeout = 5000ms, .low_speed_bytes = 64, .low_speed_time = 2s});
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  const auto start = std::chrono::steady_clock::now();
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download request failed: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(fs::is_empty(downloads.path));
}

TEST_F(HttpsUpdate, ADownloadDoesNotInheritTheChecksTimeOut) {
  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"file", "pkg"}, {"delay", 2}}}});
  auto u = make();
  CheckOptions o;
  o.timeout = 1000ms;
  auto d = u.check(o);
  ASSERT_TRUE(d && !d->is_null()) << (d ? "" : d.error());
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_TRUE(r) << r.error();
  // Its own time-out still holds.
  auto late = u.download((*d)["rid"], {{}, 500ms}, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Download request failed: ")) << late.error();
}

}  // namespace
}  // namespace update
