/*
 * Writes bytes to a newly created file; closing is checked too, since a write error may surface
 * only then.
 */
#include "update/private_dir.h"

namespace update {

capture::Result<void> write_new_file(const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes) {
  auto file = NewFile::create(path);
  if (!file) return capture::fail(file.error());
  if (!file->write(bytes) || !file->close()) return capture::fail("cannot write " + path.string());
  return {};
}

}  // namespace update
