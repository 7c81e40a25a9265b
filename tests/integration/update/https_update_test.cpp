// The updater against a real HTTPS service on this machine, through the platform's client
// (libcurl on Linux, WinHTTP under wine).
#include <gtest/gtest.h>

#include <iostream>

#include "update/texts.h"
#include "update/updater.h"
#include "update_server.h"

namespace update {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Tests the updater over HTTPS and then the HTTP client beneath it on its own. The updater's
// fixture signs a package and builds updaters whose downloads land in a folder the test can
// inspect; a test sets routes, calls check, and passes the `rid` from the answer to a download.
// The client's fixture needs no key: it hands out bare clients, and a recording sink keeps the
// heads and pieces they deliver. In both, the service's request log is the evidence of what left
// the client.
const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

class HttpsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(keys.path, "project");
    // A package large enough to arrive in several pieces.
    package.reserve(1 << 20);
    // The count runs to 165669 and stops at 1,048,580 bytes, 4 past 1 MiB. Since the numbers keep
    // changing, a lost or swapped piece would show when the content is compared.
    for (int i = 0; package.size() < (1 << 20); ++i) package += std::to_string(i) + ",";
    write_file(keys.path / "pkg", package);
    server.put("pkg", package);
    // Made from the file written above, so the order of these steps matters. No other content
    // served by the tests has a matching signature.
    signature = sign(keys.path / "pkg", key);
  }
  // The defaults suit most tests; the size and slow-transfer tests pass tighter limits so that
  // they end quickly. The client must be given the service's own authority, or its certificate
  // fails verification.
  Updater make(bool trust_ca = true, TransferLimits limits = {},
               std::uint64_t max_package = kMaxPackage) {
    HttpClientOptions o;
    if (trust_ca) o.extra_ca_file = server.ca;
    // The temporary parent is the fixture's `downloads` folder, so a test can prove a failed
    // download left nothing by finding it empty.
    return Updater(
        {.build = {"0.1.4", "linux", "x86_64", "deb"},
         .endpoint = server.https("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"),
         .public_key = key.public_base64,
         .limits = limits,
         .max_package = max_package,
         .temp_parent = downloads.path},
        make_http_client(o));
  }
  // Always carries the genuine package's signature. Pointing `url` at other content therefore
  // gives a release that parses and passes the check, but whose download cannot be verified.
  Json release(const std::string& url) const {
    return {{"version", "0.1.5"},
            {"notes", "Notes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-deb", {{"url", url}, {"signature", signature}}}}}};
  }
  // The endpoint in make() with linux, x86_64 and 0.1.4 filled in, in that order. A different
  // build there needs a different path here.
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

  // Sends a release that would be accepted with a good status, which shows that the body of a 500
  // answer is not used.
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
  // A null answer has no `rid`, so the test must stop here before reading one.
  ASSERT_TRUE(d && !d->is_null());
  std::vector<Json> events;
  // The options hold the request's headers and its own time-out of 20 s; each event arrives as
  // JSON text.
  auto rid = u.download((*d)["rid"], {{{"Authorization", "Bearer x"}}, 20s},
                        [&](std::string e) { events.push_back(Json::parse(e)); });
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_GE(events.size(), 4u) << "Started, several Progress, Finished";
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t total = 0;
  // Starts after Started and stops before Finished, so each event in between must be a Progress.
  // Their lengths are pieces, not running totals, and must add up to the whole package.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());
  auto downloaded = u.package(*rid);
  ASSERT_TRUE(downloaded);
  // Compares the content on disk, not just the length, so pieces written out of order would be
  // noticed.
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
  // One changed byte at an unchanged length: a size check would let it through, and only verifying
  // the signature catches it.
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
  // If ids are handed out one after another, a package kept in spite of its signature would be
  // found here.
  EXPECT_FALSE(u.package(rid + 1));

  // No route exists for this path, so the service answers 404. The check still succeeds, because
  // it does not fetch the package.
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

  // The release itself arrives over HTTPS with an HTTPS url; only the package's redirect leads to
  // plain HTTP, so the refusal has to happen during the download.
  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"status", 301}, {"location", server.http("/pkg")}}}});
  d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInsecure);

  // Covers the whole test: had either refused redirect been followed, its request would stand in
  // the log with another listener.
  for (const auto& req : server.requests()) EXPECT_EQ(req["listener"], "https") << req.dump();
}

TEST_F(HttpsUpdate, PlainHttpEndpointIsNeverContacted) {
  server.routes({{kPath, {{"status", 204}}}});
  Updater u({{"0.1.4", "linux", "x86_64", "deb"}, server.http(kPath), key.public_base64},
            make_http_client({server.ca}));
  auto d = u.check({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kInsecure);
  // The log appears with the first request, so its absence means that not even a refused request
  // was made.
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
  // Halfway between the 300 ms limit and the 3 s delay there is room for a slow machine, yet
  // waiting for the answer would still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  server.routes({{kPath, {{"status", 204}}}});
  CheckOptions p;
  p.proxy = "http://127.0.0.1:1";  // nothing listens there
  d = u.check(p);
  ASSERT_FALSE(d) << "the request went through the proxy setting";
  // Succeeds only if the unusable proxy was dropped after the one check it was given for.
  EXPECT_TRUE(u.check({}).has_value());
}

TEST_F(HttpsUpdate, StopTokenEndsATransfer) {
  server.routes({{kPath, {{"status", 204}, {"delay", 5}}}});
  auto u = make();
  std::stop_source stop;
  // Joined when the test leaves scope, also after a failed assertion, and before `stop`, which was
  // declared earlier, is destroyed.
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
  // Two ways to be too large: a body without end, and a head that announces 2,097,152 bytes while
  // the body is just "{}". The second must be refused on its announcement alone.
  for (const Json& route : {Json{{"endless", true}}, Json{{"announce", 2 << 20}, {"body", "{}"}}}) {
    SCOPED_TRACE(route.dump());
    server.routes({{kPath, route}});
    const auto start = std::chrono::steady_clock::now();
    auto d = u.check({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), text::kDescriptionTooLarge);
    // No time-out was given, so only the size limit can end the endless answer in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(HttpsUpdate, APackagePastTheBoundIsRefusedAndRemoved) {
  // 3,145,728 bytes against the bound of 2,097,152 that is given to make() below.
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
    // An announced length is judged before Started is reported, so that case has no events. In the
    // other two the excess shows only as bytes arrive, after events have gone out.
    EXPECT_EQ(!events.empty(), c.started);
    // Checked in each round, since the cases share one updater and one folder: a leftover would
    // otherwise be blamed on a later case.
    EXPECT_TRUE(fs::is_empty(downloads.path)) << "nothing of the package is left";
  }
}

TEST_F(HttpsUpdate, ASlowTransferEndsWithoutAPageTimeOut) {
  server.put("slow", std::string(100, 's'));
  server.routes({{kPath, {{"body", release(server.https("/slow")).dump()}}},
                 {"/slow", {{"file", "slow"}, {"trickle", true}}}});
  // The download below is given no time-out, so these limits on a slow transfer have to end it.
  auto u = make(true, {.connect_timeout = 5000ms, .low_speed_bytes = 64, .low_speed_time = 2s});
  auto d = u.check({});
  ASSERT_TRUE(d && !d->is_null());
  const auto start = std::chrono::steady_clock::now();
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_FALSE(r);
  // The release carries another package's signature, so even a complete transfer would be refused.
  // The start of the text is what shows that the transfer itself failed.
  EXPECT_TRUE(r.error().starts_with("Download request failed: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(fs::is_empty(downloads.path));
}

TEST_F(HttpsUpdate, ADownloadDoesNotInheritTheChecksTimeOut) {
  // The check's time-out leaves room for a process's first TLS connection on a busy machine
  // (under wine, with the machine busy, more than a second here); the
  // package answers only after it has passed.
  server.routes({{kPath, {{"body", release(server.https("/pkg")).dump()}}},
                 {"/pkg", {{"file", "pkg"}, {"delay", 6}}}});
  auto u = make();
  CheckOptions o;
  o.timeout = 5000ms;
  // The error text is read only when there is one: calling error() on a successful result is
  // undefined.
  auto d = u.check(o);
  ASSERT_TRUE(d && !d->is_null()) << (d ? "" : d.error());
  // Passes no time-out, and the package comes after 6 s, more than the 5 s the check was allowed.
  // The same `rid` serves again below, so a finished download does not use up the check's answer.
  auto r = u.download((*d)["rid"], {}, {});
  ASSERT_TRUE(r) << r.error();
  // Its own time-out still holds.
  auto late = u.download((*d)["rid"], {{}, 500ms}, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Download request failed: ")) << late.error();
}

// ---------------------------------------------------------------------------------------------
// The client on its own, held to the contract in update/http.h.

bool under_wine() {
#ifdef _WIN32
  // Wine's kernel32 exports this function and Windows's own does not. That library is loaded in
  // every process, so the handle can be asked for without loading anything.
  return GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name") != nullptr;
#else
  return false;
#endif
}

// Keeps what the client hands over; may refuse the head or stop taking pieces.
class RecordingSink : public HttpSink {
 public:
  // Counts the heads it is given, so a test can tell whether a refused answer or a redirect was
  // passed on. Returning false refuses the body.
  bool response(long status, std::optional<std::uint64_t> length) override {
    ++responses;
    this->status = status;
    announced = length;
    return accept_head;
  }
  // The span only views the client's bytes, so they are copied. The number of pieces shows whether
  // the body was streamed or handed over in one go.
  bool chunk(std::span<const std::uint8_t> bytes) override {
    ++pieces;
    body.append(bytes.begin(), bytes.end());
    return true;
  }
  // Set to false before the request to have the head refused.
  bool accept_head = true;
  int responses = 0;
  long status = 0;
  std::optional<std::uint64_t> announced;
  int pieces = 0;
  std::string body;
};

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; package.size() < (1 << 20); ++i) package += std::to_string(i) + ",";
    server.put("pkg", package);
  }
  // The authority is a parameter so that a test can hand in a wrong one.
  std::unique_ptr<HttpClient> client(const fs::path& ca) const {
    HttpClientOptions o;
    o.extra_ca_file = ca;
    return make_http_client(o);
  }
  // Without a log file nothing has been requested yet, which counts as "no" rather than as an
  // error. The path must match in full, query included.
  bool logged(const std::string& path) const {
    if (!fs::exists(server.dir.path / "requests.jsonl")) return false;
    for (const auto& r : server.requests()) {
      if (r["path"] == path) return true;
    }
    return false;
  }

  UpdateServer server;
  std::string package;
};

TEST_F(HttpsClient, OnlyTheGivenAuthorityIsTrustedAndNothingIsSentToAnUntrustedServer) {
  server.routes({{"/secret", {{"status", 204}}}});
  HttpRequest request{server.https("/secret"), {{"Authorization", "Bearer secret"}}};
  RecordingSink sink;
  // This authority did not issue the service's certificate, so the connection has to fail before
  // the Authorization header goes out.
  auto refused = client(server.dir.path / "other-ca.pem")->get(request, sink, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kTransport) << refused.error().text;
  EXPECT_EQ(sink.responses, 0);
  if (under_wine()) {
    // Wine still writes a request whose handle the client closed from the status callback on
    // seeing the certificate (Windows abandons it): there only the answer is refused.
    std::cout << "under wine the refused request reached the server: "
              << (logged("/secret") ? "yes" : "no") << "\n";
  } else {
    EXPECT_FALSE(logged("/secret")) << "the request reached a server the client did not trust";
  }

  // Repeats the same request with the right authority. Its success shows that the refusal above
  // was due to the certificate, and that a request which does arrive is found in the log.
  auto accepted = client(server.ca)->get(request, sink, {});
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(*accepted, 204);
  EXPECT_TRUE(logged("/secret"));
}

TEST_F(HttpsClient, TheBodyStreamsInPiecesWithinItsBound) {
  const auto size = static_cast<std::uint64_t>(package.size());
  server.routes(
      {{"/pkg", {{"file", "pkg"}}}, {"/unannounced", {{"file", "pkg"}, {"length", false}}}});
  const auto c = client(server.ca);
  struct Case {
    const char* name;
    const char* path;
    // Empty means that the body may have any length.
    std::optional<std::uint64_t> max_body;
    bool fits;
    int responses;  // the head reaches the sink only when its length does not break the bound
  };
  // With 1,048,580 bytes served, the tight bound is 1,048,579. Announced, the excess is known from
  // the head, so the sink gets nothing; unannounced, the head passes and the body is cut off on
  // the way.
  const Case cases[] = {
      {"no bound", "/pkg", std::nullopt, true, 1},
      {"a bound the body meets exactly", "/pkg", size, true, 1},
      {"announced one byte past the bound", "/pkg", size - 1, false, 0},
      {"grows one byte past the bound", "/unannounced", size - 1, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpRequest request{server.https(k.path)};
    request.max_body = k.max_body;
    RecordingSink sink;
    auto got = c->get(request, sink, {});
    EXPECT_EQ(sink.responses, k.responses);
    if (k.fits) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, 200);
      EXPECT_EQ(sink.status, 200);
      EXPECT_EQ(sink.announced, size);
      EXPECT_GT(sink.pieces, 1) << "the body was held back and handed over at once";
      EXPECT_EQ(sink.body, package);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, HttpError::Kind::kTooLarge);
      EXPECT_LE(sink.body.size(), *k.max_body) << "a piece crossing the bound reached the sink";
    }
  }

  // A sink that refuses the head gets no body.
  RecordingSink refusing;
  refusing.accept_head = false;
  auto refused = c->get({server.https("/pkg")}, refusing, {});
  ASSERT_FALSE(refused);
  // A refusal by the sink is reported with the same kind as a stop request, not as a transport
  // failure.
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kCancelled);
  EXPECT_EQ(refusing.pieces, 0);
}

TEST_F(HttpsClient, RedirectsResolveRelativeAddressesAndKeepCredentialsWithTheirOrigin) {
  // A different port makes a different origin, even though the same service answers there.
  const std::string other_origin =
      "https://localhost:" + std::to_string(server.https_port2) + "/dir/c";  // same service
  // Resolved against "/dir/a", "b?x=1" becomes "/dir/b?x=1". "/done" is sent by the second origin
  // and has to stay there, so a client resolving it against the first address would wrongly bring
  // the credentials back.
  server.routes({{"/dir/a", {{"status", 302}, {"location", "b?x=1"}}},
                 {"/dir/b?x=1", {{"status", 307}, {"location", other_origin}}},
                 {"/dir/c", {{"status", 301}, {"location", "/done"}}},
                 {"/done", {{"body", "here"}}},
                 {"/loop", {{"status", 302}, {"location", "/loop"}}}});
  const auto c = client(server.ca);
  HttpRequest request{server.https("/dir/a"),
                      {{"Authorization", "Bearer x"}, {"Cookie", "k=v"}, {"X-Workspace", "acme"}}};
  RecordingSink sink;
  auto got = c->get(request, sink, {});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(sink.responses, 1) << "only the final answer reaches the sink";
  EXPECT_EQ(sink.body, "here");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  const char* paths[] = {"/dir/a", "/dir/b?x=1", "/dir/c", "/done"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(seen[i]["path"], paths[i]);
    EXPECT_EQ(seen[i]["headers"]["X-Workspace"], "acme");
    // Requests 0 and 1 go to the first origin, 2 and 3 to the second. Authorization and Cookie
    // must stop at that border, while the workspace header travels all the way.
    const bool first_origin = i < 2;
    EXPECT_EQ(seen[i]["headers"].contains("Authorization"), first_origin);
    EXPECT_EQ(seen[i]["headers"].contains("Cookie"), first_origin);
  }

  // A redirect loop ends after a bounded number of requests.
  RecordingSink looped;
  auto loop = c->get({server.https("/loop")}, looped, {});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpError::Kind::kTransport);
  EXPECT_EQ(looped.responses, 0);
  // The log still holds the 4 requests from above, which leaves at most 12 for the loop without
  // fixing the client's exact limit.
  EXPECT_LE(server.requests().size(), 4u + 12u);
}

TEST_F(HttpsClient, ConcurrentCallsAndAStopInTheMiddleOfABody) {
  server.routes({{"/pkg", {{"file", "pkg"}}}, {"/endless", {{"endless", true}}}});
  const auto c = client(server.ca);
  std::vector<RecordingSink> sinks(4);
  // One slot per call, sized beforehand, so the threads write to separate elements and need no
  // lock. Each starts as a success holding 0; the body comparison below is what proves that a call
  // really ran.
  std::vector<std::expected<long, HttpError>> results(4, 0L);
  {
    // Leaving this block joins the threads, so the results are complete when they are read.
    std::vector<std::jthread> calls;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      calls.emplace_back([&, i] { results[i] = c->get({server.https("/pkg")}, sinks[i], {}); });
    }
  }
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text;
    EXPECT_EQ(sinks[i].body, package);
  }

  std::stop_source stop;
  RecordingSink endless;
  std::jthread stopper([&] {
    // Long enough for the body to have begun, so the stop meets a transfer in progress and not a
    // connection being made; the count of pieces below confirms it.
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = c->get({server.https("/endless")}, endless, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpError::Kind::kCancelled) << got.error().text;
  EXPECT_GT(endless.pieces, 0) << "the stop came before the body";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace update
