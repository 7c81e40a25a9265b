#pragma once
// Helpers of the updater tests: temporary directories, files, and minisign keys and
// signatures made with the minisign tool at test time.
#include <sodium.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace update_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qv-update-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& p) {
  const auto b = read_file(p);
  return {b.begin(), b.end()};
}

inline void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string base64(std::string_view data) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a command line of the test's own making; fails the test when it fails.
inline void run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A minisign key pair without password, in `dir` under `name`.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64;  // the public-key file, Base64 (the updater's setting)
};

inline KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run("minisign -G -W -f -p " + quoted(k.public_file) + " -s " + quoted(k.secret_file));
  k.public_base64 = base64(read_text(k.public_file));
  return k;
}

// Signs `file` and answers the Base64 of the .minisig file. `legacy`: the "Ed" algorithm.
inline std::string sign(const fs::path& file, const KeyPair& key, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1 file:update") {
  const auto sig = fs::path(file.string() + ".minisig");
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(key.secret_file) + " -m " +
      quoted(file) + " -x " + quoted(sig) + " -t '" + trusted_comment + "'");
  return base64(read_text(sig));
}

}  // namespace update_test
