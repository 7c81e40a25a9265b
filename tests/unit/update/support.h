#pragma once
// Helpers of the updater tests: temporary directories, files, and minisign keys and
// signatures made with the minisign tool at test time (under wine: the host's tool).
#include <sodium.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace update_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() : path(qv_test::make_temp_dir("qv-update-test")) {}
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

#ifdef _WIN32
// Under wine the host's minisign tool runs as a native process: wine starts an ELF file handed
// to CreateProcess. It is given host paths. Wine's process handle for it does not wait for it
// nor carry its exit status, so success is judged by the files the tool had to write, once they
// stop growing.
inline std::string tool_path(const fs::path& p) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  // Through a plain function pointer type: the export's own type is not the one it is called as.
  static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return p.string();  // Windows itself: a minisign.exe on PATH
  char* unix_name = to_unix(p.wstring().c_str());
  std::string out = unix_name != nullptr ? unix_name : "";
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

inline bool written(const std::vector<fs::path>& files) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::vector<std::uintmax_t> last(files.size(), 0);
  int steady = 0;
  while (std::chrono::steady_clock::now() < end) {
    bool grown = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::error_code ec;
      const auto size = fs::file_size(files[i], ec);
      if (ec || size == 0) {
        grown = true;
        continue;
      }
      grown |= size != last[i];
      last[i] = size;
    }
    steady = grown ? 0 : steady + 1;
    if (steady >= 4) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline void run_minisign(const std::vector<std::string>& args,
                         const std::vector<fs::path>& writes) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
  std::string line = wine ? "Z:\\usr\\bin\\minisign" : "minisign";
  for (const auto& a : args) line += " \"" + a + "\"";
  std::wstring wide(line.begin(), line.end());  // ASCII: options and temporary paths
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  for (const auto& f : writes) fs::remove(f);
  ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process))
      << line;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(written(writes)) << line;
}
#else
inline std::string tool_path(const fs::path& p) {
  return p.string();
}

// Runs the tool; fails the test when it fails.
inline void run_minisign(const std::vector<std::string>& args,
                         const std::vector<fs::path>& writes) {
  std::string line = "minisign";
  for (const auto& a : args) line += " '" + a + "'";
  const int rc = std::system((line + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << line;
  for (const auto& f : writes) ASSERT_TRUE(fs::exists(f)) << f;
}
#endif

// A minisign key pair without password, in `dir` under `name`.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64;  // the public-key file, Base64 (the updater's setting)
};

inline KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run_minisign({"-G", "-W", "-f", "-p", tool_path(k.public_file), "-s", tool_path(k.secret_file)},
               {k.public_file, k.secret_file});
  k.public_base64 = base64(read_text(k.public_file));
  return k;
}

// Signs `file` and answers the Base64 of the .minisig file. `legacy`: the "Ed" algorithm.
inline std::string sign(const fs::path& file, const KeyPair& key, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1 file:update") {
  const auto sig = fs::path(file.string() + ".minisig");
  std::vector<std::string> args{"-S"};
  if (legacy) args.push_back("-l");
  for (const auto& a :
       {std::string("-s"), tool_path(key.secret_file), std::string("-m"), tool_path(file),
        std::string("-x"), tool_path(sig), std::string("-t"), trusted_comment}) {
    args.push_back(a);
  }
  run_minisign(args, {sig});
  return base64(read_text(sig));
}

}  // namespace update_test
