// The process entry and the assembly of the application, the same on every platform. What differs
// comes from the platform's files: the data folder (application_data_dir, src/linux or
// src/windows), the updater's HTTPS client and installer (src/*/update_*.cpp), the web engine
// and the main-thread hand-over (the shell's backend).
#include "run.h"

#include <pthread.h>

#include <utility>

#include "access.h"
#include "assets.h"
#include "audio.h"
#include "base/fatal.h"
#include "context.h"
#include "dispatcher.h"
#include "icons.h"
#include "marker.h"
#include "settings.h"
#include "tray.h"
#include "update/facility.h"

namespace quorvane {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;
constexpr const char* kContextThreadError = "unable to create thread with 8MiB stack";

using Startup = std::expected<std::unique_ptr<shell::App>, StartupError>;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::expected<AppContext, StartupError> build_context_on_large_stack() {
  const auto no_thread =
      std::unexpected(StartupError{StartupError::Kind::context_thread, kContextThreadError});
  struct Job {
    Result<AppContext> result = capture::fail("the context was not built");
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return no_thread;
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (pthread_attr_setstacksize(&attr, kContextStack) != 0) return no_thread;
  pthread_t thread;
  auto body = [](void* p) -> void* {
    static_cast<Job*>(p)->result = build_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) return no_thread;
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected(
        StartupError{StartupError::Kind::context, std::move(job.result.error())});
  }
  return std::move(*job.result);
}

shell::Icon to_icon(const shell::Image& image) {
  shell::Icon icon;
  if (!image.valid()) return icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba = image.rgba;
  return icon;
}

shell::Config make_config(const std::shared_ptr<const AppContext>& context) {
  shell::Config config;
  config.info.name = std::string(context->identity.product_name);
  config.info.version = std::string(context->identity.version);
  config.info.identifier = std::string(context->identity.identifier);
  config.info.bundle_type = settings::kBundleType;
  config.scheme = "quorvane";
  config.host = "app";
  // The launcher page, our page for an unreachable workspace and the hosted pages are written
  // against these names.
  config.page_names = {.global = "__QUORVANE__",
                       .alias = "quorvane",
                       .channel_tag = "__QUORVANE_CHANNEL__",
                       .network_event = "quorvane-network-changed"};
  shell::WindowConfig window;
  window.label = std::string(context->window.label);
  window.title = std::string(context->window.title);
  window.url = std::string(context->window.first_page);
  window.width = context->window.width;
  window.height = context->window.height;
  window.min_width = context->window.min_width;
  window.min_height = context->window.min_height;
  window.file_drop = context->window.file_drop;
  window.icon = to_icon(window_icon());
  config.windows.push_back(std::move(window));
  const std::string own = shell::own_origin(config);
  config.access = [context, own](std::string_view command, std::string_view label,
                                 std::string_view origin) {
    access::Caller caller{label, origin == own, origin};
    return context->policy.allows(command, caller);
  };
  // The launcher's assets include our page for a workspace that cannot be reached.
  config.unreachable_page = true;
  config.assets = [context](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = lookup_asset(context->assets, path);
    if (!asset) return std::nullopt;
    return shell::Asset{std::move(asset->bytes), std::move(asset->mime_type)};
  };
  return config;
}

}  // namespace

Startup build_application(RunOptions options) {
  // The context comes first: the updater's endpoint and key are part of it. Registering with the
  // builder has no effect of its own, so the order of the registrations is what counts.
  auto built = build_context_on_large_stack();
  if (!built) return std::unexpected(std::move(built.error()));
  auto context = std::make_shared<const AppContext>(std::move(*built));

  shell::Builder builder;
  // 1, 2: the facilities.
  builder.facility(update::updater_facility(std::string(context->updater.endpoint),
                                            std::string(context->updater.public_key)));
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
  const std::string version(context->identity.version);
  builder.setup([data_dir, tray, version](shell::AppHandle& app) -> Result<void> {
    if (data_dir) {
      DiskMarkerFiles files;
      shell::Window* window = app.window("main");
      if (read_marker(files, *data_dir, version) == MarkerDecision::clear && window != nullptr) {
        // The marker names the new version only once the old data is gone: a clearing that did
        // not finish is tried again at the next start.
        window->clear_browsing_data_then([dir = *data_dir, version](bool cleared) {
          DiskMarkerFiles disk;
          if (cleared) write_marker(disk, dir, version);
        });
      } else {
        write_marker(files, *data_dir, version);
      }
    }
    if (!tray) return {};
    return build_tray(app);
  });

  shell::Config config = make_config(context);
  if (data_dir) config.data_dir = *data_dir;
  config.cache_dir = options.cache_dir;
  config.proxy_url = std::move(options.proxy_url);
  config.trusted_certificates = std::move(options.trusted_certificates);
  config.proxy_ignore_hosts = std::move(options.proxy_ignore_hosts);
  if (options.navigation_timeout) config.navigation_timeout = *options.navigation_timeout;
  config.web_extensions_dir = std::move(options.web_extensions_dir);

  auto app = std::move(builder).build(std::move(config));
  if (!app) return std::unexpected(StartupError{StartupError::Kind::shell, std::move(app.error())});
  return std::move(*app);
}

int run() {
  constexpr std::string_view kRunning = "error while running Quorvane desktop: ";
  auto app = build_application();
  if (!app) {
    const StartupError& error = app.error();
    if (error.kind == StartupError::Kind::context_thread) base::fatal(error.text);
    base::fatal(std::string(kRunning) + error.text);
  }
  auto code = (*app)->run();
  if (!code) base::fatal(std::string(kRunning) + code.error());
  return *code;
}

}  // namespace quorvane
