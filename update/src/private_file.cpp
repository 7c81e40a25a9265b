/*
 * Writes bytes to a path that must not exist yet, and counts a failed close as a failed write.
 */
#include "update/private_dir.h"

namespace update {

base::Result<void> write_new_file(const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes) {
  auto file = NewFile::create(path);
  if (!file) return base::fail(file.error());
  if (!file->write(bytes) || !file->close()) return base::fail("cannot write " + path.string());
  return {};
}

}  // namespace update
