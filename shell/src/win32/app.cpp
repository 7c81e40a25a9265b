// The Windows window host. It needs the WebView2 SDK (an environment with its user-data folder
// under the roaming data folder, the own origin and the ipc scheme served from
// WebResourceRequested, the bridge added with AddScriptToExecuteOnDocumentCreated, channel
// messages posted as JSON, the window's message loop shared with the tray's hidden window). This
// build has no SDK, so building an application fails with a plain text instead of a window.
#include "backend.h"
#include "shell/win32.h"

namespace shell::detail {

Result<std::unique_ptr<App>> build_app(Builder::Parts, Config) {
  return base::fail(std::string(win32::kNoWebViewHost));
}

}  // namespace shell::detail
