#pragma once
// The Windows backend of the shell: what exists of it in this build, for the program and tests.
#include <string_view>

namespace shell::win32 {

// Why the Windows build cannot build an application once the web view runtime was found: the
// application's window on that runtime is not assembled in this build yet.
inline constexpr std::string_view kNoWebViewHost =
    "this build has no window host on the web view runtime yet";

}  // namespace shell::win32
