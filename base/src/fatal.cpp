#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Other threads may still run: end at once, without static destructors under their feet.
  std::_Exit(kFatalExitCode);
}

}  // namespace base
