#pragma once
// The Linux tray: a StatusNotifierItem of our own on the session bus, with its menu exported by
// libdbusmenu-glib. Desktop panels (and the AppIndicator extension) show it through the
// org.kde.StatusNotifierWatcher they run.
#include <memory>
#include <string>

#include "shell/tray.h"

namespace shell::gtk {

// `app_id` and `title` become every icon's Id and Title properties. Must be called on the
// thread that runs the default main context; that thread is the tray's thread. Changes asked
// for from other threads are handed over to it.
std::unique_ptr<TrayFacility> make_sni_tray(std::string app_id, std::string title);

}  // namespace shell::gtk
