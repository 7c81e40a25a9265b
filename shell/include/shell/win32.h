#pragma once
// The Windows backend of the shell: what exists of it in this build, for the program and tests.
#include <string_view>

namespace shell::win32 {

// Why the Windows build cannot build an application: its window host needs the WebView2 SDK,
// which the build does not have.
inline constexpr std::string_view kNoWebViewHost =
    "this build has no web view host (the Windows window host needs the WebView2 SDK)";

}  // namespace shell::win32
