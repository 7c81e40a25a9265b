// The process entry and the assembly of the application on the Linux shell.
#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "access.h"
#include "assets.h"
#include "audio.h"
#include "capture/fatal.h"
#include "context.h"
#include "dispatcher.h"
#include "icons.h"
#include "marker.h"
#include "settings.h"
#include "tray.h"
#include "update/facility.h"

namespace quorvane {
namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes; keep it in step with the size named in the message below.
constexpr std::size_t kContextStack = 8u * 1024 * 1024;
// run() recognises this failure by its text, so each thread-creation failure has to return exactly
// this string.
constexpr const char* kContextThreadError = "unable to create thread with 8MiB stack";

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_large_stack() {
  // Starts out as a failure, so the result is defined before the thread assigns the real one.
  struct Job {
    Result<AppContext> result = capture::fail("the context was not built");
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return capture::fail(kContextThreadError);
  // Destroys the attributes on every return below; it is created only after pthread_attr_init
  // succeeded.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (pthread_attr_setstacksize(&attr, kContextStack) != 0)
    return capture::fail(kContextThreadError);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer pthread_create takes, so
  // the job travels through the void pointer.
  auto body = [](void* p) -> void* {
    static_cast<Job*>(p)->result = build_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) return capture::fail(kContextThreadError);
  // The job lives on this function's stack, so the thread must have ended before the function
  // returns; the join also makes its result visible here.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// An invalid image yields a default-constructed icon.
shell::Icon to_icon(const shell::Image& image) {
  shell::Icon icon;
  if (!image.valid()) return icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba = image.rgba;
  return icon;
}

}  // namespace

// A variable counts only when it holds an absolute path; a relative or empty XDG_DATA_HOME falls
// through to HOME. With HOME=/home/u alone the result is
// /home/u/.local/share/com.quorvane.desktop. Without either there is no data directory, and the
// caller skips the version marker.
std::optional<std::filesystem::path> application_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "com.quorvane.desktop";
}

Result<std::unique_ptr<shell::App>> build_application(RunOptions options) {
  shell::Builder builder;
  // 1, 2: the facilities.
  builder.facility(update::updater_facility(settings::kUpdateEndpoint, settings::kUpdatePublicKey));
  builder.facility(shell::process_facility());
  // 3, 4: managed state, empty.
  builder.manage(std::make_shared<CaptureState>());
  builder.manage(std::make_shared<TrayState>());
  // 5: the command dispatcher.
  builder.handler([](shell::Invocation& call) { return dispatch(call); });
  // 6: the setup hook.
  std::optional<std::filesystem::path> data_dir =
      options.data_dir.empty() ? application_data_dir() : std::optional(options.data_dir);
  const bool tray = !options.without_tray;
  // Captures copies, so the hook does not depend on this function's locals.
  builder.setup([data_dir, tray](shell::AppHandle& app) -> Result<void> {
    if (data_dir) {
      DiskMarkerFiles files;
      // The call also records the running version, so browsing data is cleared once per version
      // change: a stored "0.1.3" under version "0.1.4" clears now, and the next start finds
      // "0.1.4" and keeps the data, provided the write succeeded.
      if (update_marker(files, *data_dir, settings::kVersion) == MarkerDecision::clear) {
        if (shell::Window* window = app.window("main")) window->clear_browsing_data();
      }
    }
    if (!tray) return {};
    return build_tray(app);
  });

  auto context = build_context_on_large_stack();
  if (!context) return std::unexpected(context.error());
  // The access and asset callbacks below outlive this function; each holds a reference that keeps
  // the policy and the asset list alive.
  auto shared = std::make_shared<const AppContext>(std::move(*context));

  shell::Config config;
  config.info.name = std::string(shared->identity.product_name);
  config.info.version = std::string(shared->identity.version);
  config.info.identifier = std::string(shared->identity.identifier);
  config.info.bundle_type = settings::kBundleType;
  config.scheme = "quorvane";
  config.host = "app";
  shell::WindowConfig window;
  window.label = std::string(shared->window.label);
  window.title = std::string(shared->window.title);
  window.url = std::string(shared->window.first_page);
  window.width = shared->window.width;
  window.height = shared->window.height;
  window.min_width = shared->window.min_width;
  window.min_height = shared->window.min_height;
  window.file_drop = shared->window.file_drop;
  window.icon = to_icon(window_icon());
  config.windows.push_back(std::move(window));
  // Computed after the scheme and host have been set in the config it is derived from.
  const std::string own = shell::own_origin(config);
  config.access = [shared, own](std::string_view command, std::string_view label,
                                std::string_view origin) {
    // The flag is true only when the caller's origin equals the application's own origin exactly.
    access::Caller caller{label, origin == own, origin};
    return shared->policy.allows(command, caller);
  };
  config.assets = [shared](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = lookup_asset(shared->assets, path);
    // The callback has no place for an error, so a file that does not decompress looks the same as
    // a missing one.
    if (!asset) return std::nullopt;
    return shell::Asset{std::move(asset->bytes), std::move(asset->mime_type)};
  };
  // Without a data directory the config keeps its default value here.
  if (data_dir) config.data_dir = *data_dir;
  config.cache_dir = options.cache_dir;
  config.proxy_url = std::move(options.proxy_url);
  config.trusted_certificates = std::move(options.trusted_certificates);
  config.proxy_ignore_hosts = std::move(options.proxy_ignore_hosts);
  if (options.navigation_timeout) config.navigation_timeout = *options.navigation_timeout;

  return std::move(builder).build(std::move(config));
}

int run() {
  auto app = build_application();
  if (!app) {
    const std::string& error = app.error();
    // Compares the text, not the pointer; this one message is reported without the prefix the
    // others get.
    if (error == kContextThreadError) capture::fatal(error);
    capture::fatal("error while running Quorvane desktop: " + error);
  }
  auto code = (*app)->run();
  if (!code) capture::fatal("error while running Quorvane desktop: " + code.error());
  return *code;
}

}  // namespace quorvane
