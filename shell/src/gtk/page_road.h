#pragma once
// The road from the engine (gtk_app.cpp) into its pages through the web-process extension
// (web_extension/page_road.cpp): what the two sides say to each other. Both are built from this
// tree together; the version guards against a running program meeting a module of another
// build (an upgrade replaced the files while the program ran), which then stays silent and the
// engine falls back to scripts.
#include <cstdint>

namespace shell::gtk::page_road {

inline constexpr std::uint32_t kVersion = 1;

// The extension's initialisation data: (version, the bridge's global name in the pages).
inline constexpr const char kInitType[] = "(us)";

// UI process → web process: hand a batch of channel messages to the main frame's bridge, as
// `window[global].__deliver(token, batch)`. Parameters: (document token, batch as JSON text:
// [[channel, index, message], ...]).
inline constexpr const char kDeliver[] = "deliver";
inline constexpr const char kDeliverType[] = "(ss)";
// The reply to kDeliver: (whether the bridge's __deliver was called). False when the main
// frame's current document has no bridge. A web process without the extension answers with
// WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE instead.
inline constexpr const char kDeliveredType[] = "(b)";

}  // namespace shell::gtk::page_road
