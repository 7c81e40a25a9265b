/*
 * Gathers the compiled-in policy, launcher assets, version and update settings into one
 * AppContext.
 */
#include "context.h"

#include <algorithm>

#include "embed_launcher.h"
#include "settings.h"

namespace quorvane {

Result<AppContext> build_context() {
  auto policy = access::Policy::compiled();
  if (!policy) return capture::fail(std::move(policy.error()));
  const auto assets = qv::embedded::launcher();
  // lookup_asset falls back to this page for unknown paths, so its absence is reported at start
  // instead of on a page request.
  if (std::ranges::none_of(assets, [](const auto& f) { return f.path == "index.html"; })) {
    return capture::fail("the embedded assets have no index.html");
  }
  AppContext context{
      .identity = {}, .window = {}, .updater = {}, .policy = std::move(*policy), .assets = assets};
  context.identity.version = settings::kVersion;
  context.updater.endpoint = settings::kUpdateEndpoint;
  context.updater.public_key = settings::kUpdatePublicKey;
  return context;
}

}  // namespace quorvane
