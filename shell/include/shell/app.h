#pragma once
// What command bodies, the setup hook and the tray see of the running application.
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "shell/state.h"

namespace shell {

class TrayFacility;  // shell/tray.h

class Window {
 public:
  virtual ~Window() = default;
  // Each may fail on its own; callers that don't care ignore the result.
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
  // Asks the engine to remove every kind of stored browsing data of this window's view;
  // does not wait for it.
  virtual void clear_browsing_data() = 0;
  // The same, and `done` learns on the main thread whether the data is gone (false: it could not
  // be cleared this time). Engines that clear at once call it before this returns.
  virtual void clear_browsing_data_then(std::function<void(bool cleared)> done) {
    clear_browsing_data();
    if (done) done(true);
  }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateMap& state() = 0;
  // nullptr when no window has this label.
  virtual Window* window(std::string_view label) = 0;
  virtual TrayFacility& tray() = 0;
  // Orderly end of the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the program anew and ends this process (as exit(0) does). When the new process cannot
  // be started this one keeps running and the reason is returned.
  [[nodiscard]] virtual base::Result<void> restart() = 0;
};

}  // namespace shell
