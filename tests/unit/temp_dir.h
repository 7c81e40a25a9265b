#pragma once
// A fresh directory under the system's temporary folder for one test (mkdtemp is POSIX only;
// this works the same on Windows and under wine).
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qv_test {

inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) | seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = fs::temp_directory_path() /
                      (std::string(prefix) + "-" + std::to_string(random() % 1'000'000'000'000));
    std::error_code ec;
    if (fs::create_directory(path, ec)) return path;  // false: it was there already
  }
  throw std::runtime_error("no new directory under " + fs::temp_directory_path().string());
}

}  // namespace qv_test
