#pragma once
// The shell-version marker: a file "shell-version" in the application data directory holding the
// version that last ran. After a version change the window's stored browsing data goes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* kMarkerFileName = "shell-version";

// What the marker logic needs of the file system. Each call reports failure as nullopt/false.
class MarkerFiles {
 public:
  virtual ~MarkerFiles() = default;
  virtual std::optional<std::string> read(const std::filesystem::path& file) = 0;
  virtual bool create_directories(const std::filesystem::path& dir) = 0;
  // Replaces the whole content of `file`.
  virtual bool write(const std::filesystem::path& file, std::string_view content) = 0;
};

// The real file system.
class DiskMarkerFiles final : public MarkerFiles {
 public:
  std::optional<std::string> read(const std::filesystem::path& file) override;
  bool create_directories(const std::filesystem::path& dir) override;
  bool write(const std::filesystem::path& file, std::string_view content) override;
};

enum class MarkerDecision { keep, clear };

// The decision over the marker's raw content (nullopt when it could not be read): keep unless
// the content is valid UTF-8 that, trimmed of Unicode white space at both ends, names another
// version than `version`. A missing, unreadable or invalid marker keeps the data.
[[nodiscard]] MarkerDecision decide_marker(const std::optional<std::string>& content,
                                           std::string_view version);

// Reads the marker in `data_dir` and decides.
[[nodiscard]] MarkerDecision read_marker(MarkerFiles& files, const std::filesystem::path& data_dir,
                                         std::string_view version);
// Creates `data_dir` with its parents and writes `version` as the marker's whole content (no line
// end). Failures are ignored: the next start then finds the old or no marker.
void write_marker(MarkerFiles& files, const std::filesystem::path& data_dir,
                  std::string_view version);
// read_marker, then write_marker.
[[nodiscard]] MarkerDecision update_marker(MarkerFiles& files,
                                           const std::filesystem::path& data_dir,
                                           std::string_view version);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode White_Space characters at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace quorvane
