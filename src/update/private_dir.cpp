/*
 * Makes a fresh, randomly named directory and narrows it to its owner, giving up with one error
 * text whatever the cause.
 */
#include "update/private_dir.h"

#include <sodium.h>

#include <cstdio>
#include <system_error>

#include "update/texts.h"

namespace update {

base::Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
  // Runs once per process; sodium_init answers 1 when the library was already initialised, which
  // counts as ready.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return base::fail(std::string(text::kTempDir));
  for (int attempt = 0; attempt < 8; ++attempt) {
    char name[64];
    // Two 32-bit values give 16 hex digits, 32 characters with the prefix.
    std::snprintf(name, sizeof name, "quorvane-update-%08x%08x", randombytes_random(),
                  randombytes_random());
    const auto dir = parent / name;
    std::error_code ec;
    // create_directory answers false for an existing entry: never reuse one.
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      if (ec) {
        std::filesystem::remove(dir, ec);
        break;
      }
      return dir;
    }
    // Without an error the name was merely taken, so another is tried, up to eight in all.
    if (ec) break;
  }
  return base::fail(std::string(text::kTempDir));
}

}  // namespace update
