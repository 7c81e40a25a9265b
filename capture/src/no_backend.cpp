// The backend of a build for a platform without a sound backend: nothing to list, nothing to
// probe, and every capture fails with one plain text.
#include "capture/backend.h"

namespace capture {
namespace {

constexpr const char* kNoBackend = "this build has no sound backend";

class NoBackend final : public Backend {
 public:
  std::vector<TapTarget> list_endpoints() override { return {}; }
  std::vector<TapLevel> probe_levels(std::chrono::milliseconds) override { return {}; }
  Result<std::unique_ptr<CaptureStream>> open_loopback(const std::optional<std::string>&) override {
    return fail(kNoBackend);
  }
  std::optional<std::string> unavailable() const override { return kNoBackend; }
};

}  // namespace

Backend& system_backend() {
  static NoBackend backend;
  return backend;
}

}  // namespace capture
