#pragma once
// The one function each platform backend provides.
#include "shell/shell.h"

namespace shell::detail {

[[nodiscard]] Result<std::unique_ptr<App>> build_app(Builder::Parts parts, Config config);

}  // namespace shell::detail
