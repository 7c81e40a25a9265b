#pragma once
#include <chrono>
#include <thread>

namespace capture::testing {

// Polls `done` until it holds or `limit` has passed; true when it held. For conditions another
// thread brings about in its own time.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace capture::testing
