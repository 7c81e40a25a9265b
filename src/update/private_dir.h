#pragma once
#include <filesystem>

#include "base/result.h"

namespace update {

// A directory only this user can enter, newly made under `parent` with a random name; an
// existing entry is never reused. The error is text::kTempDir.
[[nodiscard]] base::Result<std::filesystem::path> make_private_dir(
    const std::filesystem::path& parent);

}  // namespace update
