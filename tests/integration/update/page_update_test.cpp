// End to end from a page: the updater's commands called by a page in a real window, against the
// local HTTPS update service, installing a real (tiny) Debian package.
#include <unistd.h>

#include <gtest/gtest.h>

#include "deb_probe.h"
#include "fixture.h"
#include "shell/main_thread.h"
#include "update/facility.h"
#include "update_server.h"

namespace update {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using qvtest::AppDriver;
using qvtest::Outcome;
using Json = nlohmann::json;

// This must equal the endpoint template in SetUp with its placeholders filled from the config
// there: target linux, arch x86_64, current version 0.1.4. Change one and the other has to follow,
// or the check asks for a path with no route.
constexpr const char* kPath = "/api/desktop/update/linux/x86_64/0.1.4";

class PageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, yet TearDown still runs, with driver_ null.
    if (::geteuid() != 0) GTEST_SKIP() << "installs a package: needs root";
    // A probe left by an interrupted run would spoil the status checks, above all the one that
    // expects no package.
    purge_probe();
    key = make_key(keys.path, "project");
    const auto deb = build_probe(keys.path, "0.1.5");
    // This copy is signed and measured; the one put on the server below is what gets downloaded.
    // Keeping them apart lets a test replace the served bytes while the signature still belongs to
    // these.
    write_file(keys.path / "probe.deb", std::string(deb.begin(), deb.end()));
    server.put("probe.deb", std::string(deb.begin(), deb.end()));
    const Json release = {{"version", "0.1.5"},
                          {"notes", "Probe"},
                          {"pub_date", "2024-05-01T12:00:00Z"},
                          {"platforms",
                           {{"linux-x86_64-deb",
                             {{"url", server.https("/probe.deb")},
                              {"signature", sign(keys.path / "probe.deb", key)}}}}}};
    server.routes({{kPath, {{"body", release.dump()}}}, {"/probe.deb", {{"file", "probe.deb"}}}});

    FacilityParts parts;
    // Version 0.1.4 is older than the published 0.1.5, so the check has an update to offer.
    parts.config = {{"0.1.4", "linux", "x86_64", "deb"},
                    server.https("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"),
                    key.public_base64};
    parts.http = make_http_client({server.ca});
    parts.installer = make_platform_installer();
    parts.post = [](std::function<void()> task) { shell::run_on_main(std::move(task)); };
    // Restarting for real would start this test program again: the test notes the request.
    parts.finish = [this](shell::AppHandle&, PlatformInstaller::After after) {
      finished.push_back(after);
    };
    shell::Builder builder;
    builder.facility(make_updater_facility(std::move(parts)));
    shell::Config config;
    config.info = {"Quorvane", "0.1.4", "com.quorvane.test", "deb"};
    config.windows.push_back({.label = "main", .title = "Quorvane", .url = "index.html"});
    // Every path gets the same page, index.html included.
    config.assets = [](std::string_view) -> std::optional<shell::Asset> {
      return shell::Asset{"<!doctype html><title>t</title>page", "text/html"};
    };
    config.access = [](std::string_view, std::string_view label, std::string_view origin) {
      return label == "main" && origin == "shell://app";
    };
    config.data_dir = data.path() / "data";
    config.cache_dir = data.path() / "cache";
    auto driver = AppDriver::custom(std::move(builder), std::move(config));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    // The tests evaluate scripts in the page, so it has to be loaded first.
    ASSERT_TRUE(driver_->wait_loaded());
  }
  void TearDown() override {
    // The app goes first, while the members its finish callback writes to still exist.
    driver_.reset();
    if (::geteuid() == 0) purge_probe();
  }

  TempDir keys;
  qvtest::TempDir data;
  UpdateServer server;
  KeyPair key;
  std::vector<PlatformInstaller::After> finished;
  // Declared last, so it is destroyed before finished and the server even without TearDown.
  std::unique_ptr<AppDriver> driver_;
};

TEST_F(PageUpdate, CheckDownloadWithProgressInstallRestart) {
  // The last channel event may arrive after the download call resolves, so the script polls for
  // it, up to 200 times 25 ms, or 5 s.
  const Outcome o = driver_->eval(R"(
    const q = window.__SHELL__;
    const update = await q.invoke('updater.check', {timeout: 20000});
    const events = [];
    const channel = new q.Channel((m) => events.push(m));
    const bytes = await q.invoke('updater.download', {rid: update.rid, onEvent: channel});
    for (let i = 0; i < 200 && !events.some((e) => e.event === 'Finished'); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const installed = await q.invoke('updater.install', {updateRid: update.rid, bytesRid: bytes});
    return {update, keys: Object.keys(update), events, bytes, installed};
  )",
                                  60s);
  ASSERT_TRUE(o.resolved()) << o;
  const Json& update = o.value["update"];
  // The page sees the description's keys in their documented order.
  EXPECT_EQ(o.value["keys"],
            Json::array({"rid", "currentVersion", "version", "date", "body", "rawJson"}));
  EXPECT_EQ(update["currentVersion"], "0.1.4");
  EXPECT_EQ(update["version"], "0.1.5");
  EXPECT_EQ(update["date"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(update["body"], "Probe");
  EXPECT_EQ(update["rawJson"]["platforms"]["linux-x86_64-deb"]["url"], server.https("/probe.deb"));

  const Json& events = o.value["events"];
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], fs::file_size(keys.path / "probe.deb"));
  std::size_t total = 0;
  // The bounds leave out the first and last events: with 5 events, i runs from 1 to 3.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, fs::file_size(keys.path / "probe.deb"));
  // Comparing the whole object also proves that Finished carries no data.
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));

  EXPECT_TRUE(o.value["installed"].is_null());
  EXPECT_EQ(probe_status(), "install ok installed 0.1.5");
  // The restart request may come after the install call has resolved, so the main loop is pumped
  // until it is noted.
  ASSERT_TRUE(qvtest::pump_until([&] { return !finished.empty(); }, 5s));
  EXPECT_EQ(finished, (std::vector{PlatformInstaller::After::kRestart}));
}

TEST_F(PageUpdate, TamperedPackageIsNeverInstalled) {
  auto deb = read_file(keys.path / "probe.deb");
  // Flipping all bits of one byte changes the content but not the size, so only the signature can
  // give it away.
  deb[deb.size() / 2] ^= 0xFF;
  server.put("probe.deb", std::string(deb.begin(), deb.end()));
  const Outcome o = driver_->eval(R"(
    const q = window.__SHELL__;
    const update = await q.invoke('updater.check', {});
    return await q.invoke('updater.download_and_install', {rid: update.rid});
  )",
                                  60s);
  ASSERT_TRUE(o.rejected()) << o;
  EXPECT_TRUE(o.value.get<std::string>().starts_with("the update signature is not valid: ")) << o;
  EXPECT_EQ(probe_status(), "");
  // Gives a late restart request time to show up before the list is checked for being empty.
  qvtest::pump_for(200ms);
  EXPECT_TRUE(finished.empty());
}

}  // namespace
}  // namespace update
