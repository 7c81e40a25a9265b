#pragma once
// Runs one blocking operation on a thread of its own and waits for it.
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "capture/fatal.h"

namespace capture {

// Calls `f` on a new thread, joins it and returns its result. A fault that ends the thread
// instead of returning (an exception escaping `f`) gives a value-initialised result (the empty
// list for the catalogue and the probe). A thread that cannot be created is fatal.
template <class F>
std::invoke_result_t<F&> run_on_worker(F&& f) {
  using T = std::invoke_result_t<F&>;
  std::optional<T> result;
  std::thread worker;
  try {
    worker = std::thread([&result, &f] {
      try {
        result.emplace(f());
      } catch (...) {
        // The thread ended abnormally; the caller sees an empty result.
      }
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  worker.join();
  return result ? std::move(*result) : T{};
}

}  // namespace capture
