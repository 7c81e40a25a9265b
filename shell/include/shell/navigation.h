#pragma once
// What the shell reports when a window could not reach a remote page.
#include <string>

namespace shell {

// Why the main frame's navigation to a remote page failed before any page arrived.
enum class NavigationFailureKind {
  offline,            // no network at all (no route, network down or unreachable)
  name_not_resolved,  // the host name did not resolve
  refused_or_reset,   // the server refused, reset or closed the connection
  timed_out,          // no answer in time
  tls,                // the TLS handshake or the server's certificate failed
  other,              // anything else the engine reports
};

struct NavigationFailure {
  std::string uri;  // the page that was asked for
  NavigationFailureKind kind = NavigationFailureKind::other;
  std::string engine_text;  // the engine's own description, for people
};

}  // namespace shell
