#pragma once
// The application context: everything the shell needs to know about this program that never
// changes while it runs. All of it is compiled in; nothing is read from a file at run time.
#include <span>
#include <string_view>

#include "access.h"
#include "capture/result.h"
#include "qv_embedded_file.h"

namespace quorvane {

using capture::Result;

// What the running program says of itself. The package's own data (its name
// "quorvane-desktop", its description, no authors) belongs to the packaging (packaging/).
struct Identity {
  std::string_view product_name = "Quorvane";
  std::string_view version;  // the package version, "0.1.4"
  std::string_view identifier = "com.quorvane.desktop";
};

// The one window, created when the event loop is ready. The system places it (not centred);
// no maximum size; visible, focused, decorated, resizable, minimisable, maximisable and
// closable; never full screen, maximised, transparent, always on top or hidden from the task
// bar. Its browsing profile is persistent.
struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "Quorvane";
  std::string_view first_page = "index.html";  // relative to the own origin
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool file_drop = true;
};

struct UpdaterSettings {
  std::string_view endpoint;    // with {{target}}, {{arch}}, {{current_version}}
  std::string_view public_key;  // Base64 of the two-line minisign public key; empty: built-in
};

struct AppContext {
  Identity identity;
  WindowSettings window;
  UpdaterSettings updater;
  access::Policy policy;
  std::span<const qv::EmbeddedFile> assets;  // the launcher page, served as "/index.html"
};

// Builds the context; fails only when the compiled-in data is inconsistent (a malformed origin
// pattern, no "index.html" among the assets).
[[nodiscard]] Result<AppContext> build_context();

}  // namespace quorvane
