#pragma once
// The updater as a facility of the shell: the page commands "updater.check",
// "updater.download", "updater.install" and "updater.download_and_install".
//
// Network and install work runs on worker threads owned by the facility; answers reach the
// page from the main thread. Progress messages go straight onto the page's channel, which
// accepts posts from any thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "update/http.h"
#include "update/platform.h"
#include "update/updater.h"

namespace update {

struct FacilityParts {
  UpdaterConfig config;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<PlatformInstaller> installer;
  MainPost post;
  // Called on the main thread once an install has succeeded. Empty: restart the application
  // or exit with code 0, as the installer asks.
  std::function<void(shell::AppHandle&, PlatformInstaller::After)> finish;
};

// The facility from explicit parts (tests use fakes here).
[[nodiscard]] shell::Facility make_updater_facility(FacilityParts parts);

// The facility of this build: the endpoint template and public key as configured (an empty
// key means the project's own), this build's version, target, architecture and installer kind,
// the platform's HTTP client and installer.
[[nodiscard]] shell::Facility updater_facility(std::string endpoint, std::string public_key);

// The names of the four commands, and the resource-close built-in, which drops an update's or
// a downloaded package's handle (the package's folder goes with it).
inline constexpr const char* kCheck = "updater.check";
inline constexpr const char* kDownload = "updater.download";
inline constexpr const char* kInstall = "updater.install";
inline constexpr const char* kDownloadAndInstall = "updater.download_and_install";
inline constexpr const char* kCloseResource = "resources.close";

}  // namespace update
