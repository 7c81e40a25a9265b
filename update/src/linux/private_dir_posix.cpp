/*
 * Creates the updater's private directories and files with POSIX calls. NewFile owns one
 * descriptor: create() opens it, write() sends whole spans, and close() reports the final result,
 * with the destructor closing whatever is still open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "update/private_dir.h"
#include "update/texts.h"

namespace update {

base::Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
  // mkdtemp creates the directory with mode 0700 at once: there is no moment at which another
  // user could enter it or place something in it.
  std::string templ = (parent / "quorvane-update-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with a terminating NUL.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return base::fail(std::string(text::kTempDir));
  return std::filesystem::path(name.data());
}

base::Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // O_EXCL makes an existing path an error, a symbolic link included, so nothing already there is
  // written through or truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(std::string("open failed: ") + std::strerror(errno));
  return NewFile(fd);
}

NewFile::~NewFile() {
  (void)close();
}

bool NewFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ == kNone) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may be partial; the loop goes on with the remaining bytes.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool NewFile::close() {
  if (handle_ == kNone) return false;
  // The handle is cleared before the result is known, so a failed close is not tried again on a
  // descriptor number that may already be reused.
  const int rc = ::close(static_cast<int>(std::exchange(handle_, kNone)));
  return rc == 0;
}

}  // namespace update
