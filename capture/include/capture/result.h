#pragma once
// The error type lives in the base library; the capture library and its users name it here too.
#include "base/result.h"

namespace capture {

using base::fail;
using base::Result;

}  // namespace capture
