// The updater against a real HTTPS service on this machine, through libcurl.
#include <gtest/gtest.h>

#include "update/texts.h"
#include "update/updater.h"
#include "update_server.h"

namespace update {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the updater's check and download against the local HTTPS service and compares results,
// events and exact error texts. The fixture makes a key, signs one package with it and gives the
// public half to each updater it builds. A test sets the service's routes first, then calls check,
// and hands the `rid` of a non-null answer to a download. Routes are set anew between steps while
// the same updater is kept, and the service's request log shows what was really sent.
const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

class CurlUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(keys.path, "project");
    // A package large enough to arrive in several pieces.
    package.reserve(1 << 20);
    // Appends "0,1,2," and so on; the last number, 165669, brings the size to 1,048,580 bytes, a
    // little past 1 MiB, so tests compare with package.size() and not with a round number.
    for (int i = 0; package.size() < (1 << 20); ++i) package += std::to_string(i) + ",";
    write_file(keys.path / "pkg", package);
    server.put("pkg", package);
    // Signs the file on disk, so it must be written first. The signature belongs to these exact
    // bytes, whatever a release later points to.
    signature = sign(keys.path / "pkg", key);
  }
  // With trust_ca false the client is not told of the service's own authority, so its certificate
  // cannot be verified.
  Updater make(bool trust_ca = true) {
    HttpClientOptions o;
    if (trust_ca) o.extra_ca_file = server.ca;
    return Updater({{"0.1.4", "linux", "x86_64", "deb"},
                    server.https("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"),
                    key.public_base64},
                   make_http_client(o));
  }
  // The platform key joins the system, architecture and package kind that make() gives its build.
  // The signature is that of the genuine package whatever the url, which lets a test offer other
  // bytes under it.
  Json release(const std::string& url) const {
    return {{"version", "0.1.5"},
            {"notes", "Notes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-deb", {{"url", url}, {"signature", signature}}}}}};
  }
  // What make()'s endpoint becomes once its placeholders are filled; change the two together, or
  // the routes no longer match the requests.
  static constexpr const char* kPath = "/api/desktop/update/linux/x86_64/0.1.4";

  TempDir keys;
  UpdateServer server;
  KeyPair key;
  std::string package;
  std::string signature;
};

TEST_F(CurlUpdate, CheckSendsTheRequestAndReadsAnswers) {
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

  // The body is a valid release, so only the status can make this check fail.
  server.routes({{kPath, {{"status", 500}, {"body", release(server.https("/pkg")).dump()}}}});
  d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(CurlUpdate, DownloadReportsProgressAndVerifies) {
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
  // Skips the first and last events, checked above: with four events, i takes 1 and 2. The size
  // test above keeps the range sensible.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());
  // The package is looked up under the id the download returned, not the one the check gave.
  auto bytes = u.bytes(*rid);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)->size(), package.size());
  // The check was logged before the download, so the last entry is the package request.
  const auto req = server.requests().back();
  EXPECT_EQ(req["path"], "/pkg");
  EXPECT_EQ(req["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer x");
}

TEST_F(CurlUpdate, DownloadWithoutAnnouncedLength) {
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

TEST_F(CurlUpdate, AttacksAreRefusedAndNothingIsKept) {
  std::string tampered = package;
  // Keeps the length and changes one byte to '#', which digits and commas never contain, so only
  // the signature can tell the copies apart.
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
  // Looks under the id after the check's, where a kept package would be if ids count up by one.
  EXPECT_FALSE(u.bytes(rid + 1));

  server.routes({{kPath, {{"body", release(server.https("/missing")).dump()}}}});
  d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404");
}

TEST_F(CurlUpdate, RedirectsStayOnHttps) {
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

  // Here the check succeeds and the package request meets the downgrade, so the rule is tested for
  // downloads too.
  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"status", 301}, {"location", server.http("/pkg")}}}});
  d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInsecure);

  for (const auto& req : server.requests()) EXPECT_EQ(req["listener"], "https") << req.dump();
}

TEST_F(CurlUpdate, PlainHttpEndpointIsNeverContacted) {
  server.routes({{kPath, {{"status", 204}}}});
  Updater u({{"0.1.4", "linux", "x86_64", "deb"}, server.http(kPath), key.public_base64},
            make_http_client({server.ca}));
  auto d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kInsecure);
  // The route would have answered 204, so the missing log shows that the refusal came before any
  // request.
  EXPECT_FALSE(fs::exists(server.dir.path / "requests.jsonl"));
}

TEST_F(CurlUpdate, UntrustedCertificateFails) {
  server.routes({{kPath, {{"status", 204}}}});
  auto u = make(/*trust_ca=*/false);
  auto d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(CurlUpdate, TimeoutAndProxyAreHonoured) {
  server.routes({{kPath, {{"status", 204}, {"delay", 3}}}});
  auto u = make();
  CheckOptions o;
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto d = u.check(o);
  ASSERT_FALSE(d);
  // The bound lies below the service's delay of 3 s, so passing it means that the client gave up
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  server.routes({{kPath, {{"status", 204}}}});
  CheckOptions p;
  p.proxy = "http://127.0.0.1:1";  // nothing listens there
  d = u.check(p);
  ASSERT_FALSE(d) << "the request went through the proxy setting";
  // The same updater connects directly again: a proxy given to one check does not carry over to
  // the next.
  EXPECT_TRUE(u.check({}).has_value());
}

TEST_F(CurlUpdate, StopTokenEndsATransfer) {
  server.routes({{kPath, {{"status", 204}, {"delay", 5}}}});
  auto u = make();
  std::stop_source stop;
  // Declared after `stop`, so it is destroyed and joined first and never uses a dead stop source.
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

}  // namespace
}  // namespace update
