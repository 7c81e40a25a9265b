/*
 * Builds the real application context and pins its fixed values, then checks the pages embedded in
 * it. The launcher page is compared with the configured file on disk, so a stale or altered
 * embedded copy fails. Every lookup runs against the assets of a freshly built context.
 */
#include "context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "assets.h"

namespace quorvane {
namespace {

TEST(Context, IdentityAndWindow) {
  const auto ctx = build_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->identity.product_name, "Quorvane");
  EXPECT_EQ(ctx->identity.version, "0.1.4");
  EXPECT_EQ(ctx->identity.identifier, "com.quorvane.desktop");

  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, "Quorvane");
  EXPECT_EQ(ctx->window.first_page, "index.html");
  EXPECT_EQ(ctx->window.width, 1200);
  EXPECT_EQ(ctx->window.height, 800);
  EXPECT_EQ(ctx->window.min_width, 900);
  EXPECT_EQ(ctx->window.min_height, 600);
  EXPECT_TRUE(ctx->window.file_drop);

  // The placeholders in double braces must still be in the endpoint as text, not filled in.
  EXPECT_TRUE(ctx->updater.endpoint.ends_with(
      "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(ctx->updater.endpoint.starts_with("https://"));
  EXPECT_EQ(ctx->policy.grants().size(), 2u);
}

TEST(Context, ServesTheLauncherPageForEveryPath) {
  const auto ctx = build_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  // The launcher, and the page shown when a workspace cannot be reached.
  ASSERT_EQ(ctx->assets.size(), 2u);
  EXPECT_EQ(ctx->assets[0].path, "index.html");
  EXPECT_EQ(ctx->assets[1].path, "unreachable.html");
  for (const auto& asset : ctx->assets) {
    EXPECT_TRUE(asset.brotli);
    EXPECT_LT(asset.data.size(), asset.size);
  }
  // An exact path wins over the fallback to the launcher.
  EXPECT_EQ(lookup_asset(ctx->assets, "/unreachable.html")->mime_type, "text/html");

  std::ifstream in(QV_CONFIGURED_LAUNCHER, std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Two empty texts would compare equal and prove nothing.
  ASSERT_FALSE(page.empty());
  // Only the first path names an embedded file. The script path also gets text/html, because the
  // type follows the file served and not the path asked for.
  for (const char* path : {"/index.html", "/", "/workspace", "/a/b/c.js"}) {
    SCOPED_TRACE(path);
    const auto asset = lookup_asset(ctx->assets, path);
    ASSERT_TRUE(asset.has_value()) << asset.error();
    EXPECT_EQ(asset->bytes, page);
    EXPECT_EQ(asset->mime_type, "text/html");
  }
}

}  // namespace
}  // namespace quorvane
