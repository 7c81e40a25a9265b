#pragma once
// Where the updater puts a package before root or an installer reads it: a directory that is
// private from the moment it exists, and files created anew in it, never an existing entry and
// never through a link. One source per platform (private_dir_posix.cpp, private_dir_windows.cpp).
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/result.h"

namespace update {

// A directory only this user can enter, newly made under `parent` with a random name; an
// existing entry is never reused. The error is text::kTempDir.
[[nodiscard]] base::Result<std::filesystem::path> make_private_dir(
    const std::filesystem::path& parent);

// A file created for writing that did not exist before (no link is followed), readable and
// writable by this user only. Closed by close() or the destructor.
class NewFile {
 public:
  // The error names the failed call and the system's reason.
  [[nodiscard]] static base::Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();
  // Writes all of `bytes`; false on a failure.
  [[nodiscard]] bool write(std::span<const std::uint8_t> bytes);
  // Flushes and closes; false when a write could not be completed.
  [[nodiscard]] bool close();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;  // a file descriptor or a HANDLE
};

// Writes `bytes` into a new file at `path` (NewFile::create); the error is the reason.
[[nodiscard]] base::Result<void> write_new_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace update
