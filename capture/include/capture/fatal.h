#pragma once
// The fatal exit lives in the base library; the capture library and its users name it here too.
#include "base/fatal.h"

namespace capture {

using base::fatal;
using base::kFatalExitCode;

}  // namespace capture
