// The launcher as the program shows it: the embedded page in the real window, the version from
// the real bridge, and the hand-over to the hosted application on a real (locally served) host,
// remembered across a restart until the hosted side sends the window back with "switch".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "product_window.h"

namespace {

using namespace qvtest;

const std::string kBase = QV_APP_BASE;
const std::string kSecond = QV_APP_SECOND;
const std::string kOwnOrigin = "quorvane://app";

class ProductLauncher : public ProductWindowTest {
 protected:
  void SetUp() override {
    auto server = WebServer::start({kBase, kSecond});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    for (const std::string& host : {"acme." + kBase, "team." + kSecond}) {
      server_->put("https://" + host + "/",
                   "<!doctype html><title>hosted</title><body>hosted " + host + "</body>");
    }
  }

  void start() {
    quorvane::RunOptions options;
    options.proxy_url = server_->proxy_url();
    options.trusted_certificates = server_->trust({"acme." + kBase, "team." + kSecond});
    options.without_tray = true;
    ProductWindowTest::start(std::move(options));
  }

  bool lands_on(const std::string& uri) {
    return pump_until([&] { return driver_->uri() == uri; }, 15s);
  }
};

TEST_F(ProductLauncher, VersionHandOverRestartAndSwitch) {
  start();
  ASSERT_EQ(driver_->uri().rfind(kOwnOrigin + "/", 0), 0u) << driver_->uri();
  // The real bridge answers the page's one call: the footer shows the program's version.
  EXPECT_TRUE(page_holds("document.getElementById('appver').textContent !== ''"));
  EXPECT_EQ(value("return document.querySelector('footer').textContent;"),
            "Quorvane Desktop v" QV_APP_VERSION);
  EXPECT_EQ(value("return document.getElementById('workspace').nextElementSibling.textContent;"),
            "." + kBase);
  ASSERT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
  screenshot("app-launcher.png");

  // A bare name leads to the first product, over HTTPS, in place of the launcher (no history
  // entry is left to go back to).
  value(
      "document.getElementById('workspace').value = ' Acme ';"
      "document.getElementById('form').requestSubmit();");
  EXPECT_EQ(value("return document.getElementById('target').textContent;"), "acme." + kBase);
  ASSERT_TRUE(lands_on("https://acme." + kBase + "/"));
  EXPECT_TRUE(page_holds("document.body.textContent === 'hosted acme." + kBase + "'"));
  EXPECT_EQ(value("return history.length;"), 1);

  // The next start goes on to the remembered workspace by itself.
  start();
  EXPECT_TRUE(lands_on("https://acme." + kBase + "/"));

  // The hosted application sends the window back to choose again: the workspace is forgotten.
  value("location.href = '" + kOwnOrigin + "/index.html?switch';");
  ASSERT_TRUE(pump_until([&] { return driver_->uri().rfind(kOwnOrigin, 0) == 0; }, 15s))
      << driver_->uri();
  EXPECT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
  EXPECT_EQ(value("return localStorage.getItem('quorvane.workspace');"), nullptr);

  // A full host of the second product is taken as typed.
  value("document.getElementById('workspace').value = 'https://team." + kSecond +
        "/x';"
        "document.getElementById('form').requestSubmit();");
  EXPECT_TRUE(lands_on("https://team." + kSecond + "/"));

  start();
  EXPECT_TRUE(lands_on("https://team." + kSecond + "/"));
}

TEST_F(ProductLauncher, ForgottenAfterSwitchAcrossRestart) {
  start();
  ASSERT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
  value(
      "document.getElementById('workspace').value = 'acme';"
      "document.getElementById('form').requestSubmit();");
  ASSERT_TRUE(lands_on("https://acme." + kBase + "/"));

  ASSERT_TRUE(driver_->load(kOwnOrigin + "/index.html?switch").has_value());
  EXPECT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));

  start();
  EXPECT_TRUE(page_holds("!document.getElementById('prompt').classList.contains('hidden')"));
  pump_for(1800ms);
  EXPECT_EQ(driver_->uri().rfind(kOwnOrigin, 0), 0u) << driver_->uri();
}

}  // namespace
