#pragma once
// Native handles of the Linux backend, for code that drives the engine directly (integration
// tests, benchmarks). Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "shell/main_thread.h"
#include "shell/shell.h"

namespace shell::gtk {

// nullptr when `app` has no open window with this label.
[[nodiscard]] WebKitWebView* web_view(App& app, std::string_view label);
[[nodiscard]] GtkWindow* gtk_window(App& app, std::string_view label);
[[nodiscard]] WebKitWebContext* web_context(App& app);
// Calls `hook` with each window's view once it exists, before its first page loads (set it
// before App::start). False when `app` is not of this backend.
bool on_view_created(App& app, std::function<void(WebKitWebView*)> hook);

// How channel messages have reached the pages of `app` so far, in batches (one per run of
// messages for a document), by road: written to the socket the web-process extension holds for
// the page's current document (counted when written); handed to the bridge by the extension
// from one of the engine's user messages (counted when its reply says so); sent as scripts
// (counted when sent).
struct DeliveryCounts {
  std::uint64_t by_socket = 0;
  std::uint64_t by_message = 0;
  std::uint64_t by_script = 0;
};
[[nodiscard]] DeliveryCounts delivery_counts(App& app);

// Does what the shell does when the system's network monitor reports a change: a window that
// shows our page for an unreachable workspace retries once. For tests, which cannot change the
// machine's network.
void network_changed(App& app, bool network_available);

// The main loop is GLib's default main context: shell::run_on_main (shell/main_thread.h) hands
// work to it.
using shell::run_on_main;
using shell::run_on_main_later;

}  // namespace shell::gtk
