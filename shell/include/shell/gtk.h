#pragma once
// Native handles of the Linux backend, for code that drives the engine directly (integration
// tests, benchmarks). Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace shell::gtk {

// nullptr when `app` has no open window with this label.
[[nodiscard]] WebKitWebView* web_view(App& app, std::string_view label);
[[nodiscard]] GtkWindow* gtk_window(App& app, std::string_view label);
[[nodiscard]] WebKitWebContext* web_context(App& app);
// Calls `hook` with each window's view once it exists, before its first page loads (set it
// before App::start). False when `app` is not of this backend.
bool on_view_created(App& app, std::function<void(WebKitWebView*)> hook);

// Does what the shell does when the system's network monitor reports a change: a window that
// shows our page for an unreachable workspace retries once. For tests, which cannot change the
// machine's network.
void network_changed(App& app, bool network_available);

// Hands `task` to the main loop (the default main context) from any thread: run at once when
// called on the loop's own thread while it dispatches, else when the loop next runs. The task is
// freed with its source, whether it ran or not.
void run_on_main(std::function<void()> task);
// Like run_on_main, but always queued: the task runs once the loop is idle, never at once.
void run_on_main_later(std::function<void()> task);

}  // namespace shell::gtk
