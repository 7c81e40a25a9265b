#pragma once
// Shared by the benchmarks in the program's real window: the program's own application showing a
// product page of ours, served on its real host name by the tests' local web server.
#include <cstdio>
#include <memory>
#include <string>

#include "fixture.h"

namespace qvbench {

struct ProductPage {
  std::unique_ptr<qvtest::WebServer> server;
  qvtest::TempDir data;  // the program's data and cache folders
  std::unique_ptr<qvtest::AppDriver> driver;
};

// The window with `html` loaded from https://`host`/ (a host under `base`), or null after saying
// why on standard error. The tray is left out unless asked for.
inline std::unique_ptr<ProductPage> open_product_page(const std::string& base,
                                                      const std::string& host, const char* html,
                                                      bool with_tray = false) {
  auto page = std::make_unique<ProductPage>();
  auto server = qvtest::WebServer::start({base});
  if (!server) return std::fprintf(stderr, "web server: %s\n", server.error().c_str()), nullptr;
  page->server = std::move(*server);
  page->server->put("https://" + host + "/", html);
  quorvane::RunOptions options;
  options.data_dir = page->data.path() / "data";
  options.cache_dir = page->data.path() / "cache";
  options.proxy_url = page->server->proxy_url();
  options.trusted_certificates = page->server->trust({host});
  options.without_tray = !with_tray;
  auto driver = qvtest::AppDriver::product(std::move(options));
  if (!driver) return std::fprintf(stderr, "app: %s\n", driver.error().c_str()), nullptr;
  page->driver = std::move(*driver);
  if (!page->driver->wait_loaded() || !page->driver->load("https://" + host + "/"))
    return std::fprintf(stderr, "page did not load\n"), nullptr;
  return page;
}

}  // namespace qvbench
