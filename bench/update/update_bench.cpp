// Signature verification and ZIP extraction over package sizes of a real update.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/minisign.h"
#include "update/windows_install.h"

namespace {

// Sizes the buffer with room for the terminating NUL that sodium_bin2base64 writes, then cuts that
// byte off. Three input bytes need 4 characters plus the NUL, so `out` goes from 5 to 4.
std::string b64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key and a minisign signature of `data`, made with libsodium in the tool's format.
struct Signed {
  std::string public_key;
  std::string signature;
};

Signed sign(const std::vector<std::uint8_t>& data, bool prehashed) {
  if (sodium_init() < 0) std::abort();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The same id goes into both the key line and the signature line. The key's comment text shows
  // it as a little-endian number, which is why bytes 1 to 8 read 0807060504030201 there.
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> key_line = {'E', 'd'};
  key_line.insert(key_line.end(), id, id + 8);
  key_line.insert(key_line.end(), pk, pk + sizeof pk);
  const std::string pub_file = "untrusted comment: minisign public key 0807060504030201\n" +
                               b64(key_line.data(), key_line.size()) + "\n";

  std::uint8_t sig[crypto_sign_BYTES];
  // The prehashed form signs a 64-byte BLAKE2b hash of the data, the legacy form the data itself.
  // The second letter of the signature line, 'D' or 'd', has to match this choice.
  if (prehashed) {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
  } else {
    crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
  }
  std::vector<std::uint8_t> sig_line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  sig_line.insert(sig_line.end(), id, id + 8);
  sig_line.insert(sig_line.end(), sig, sig + sizeof sig);
  const std::string comment = "timestamp:1 file:bench";
  // The second signature covers the raw signature bytes followed by the comment text, without the
  // "trusted comment: " prefix or the newline.
  std::vector<std::uint8_t> global_msg(sig, sig + sizeof sig);
  global_msg.insert(global_msg.end(), comment.begin(), comment.end());
  std::uint8_t global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
  const std::string sig_file =
      "untrusted comment: signature\n" + b64(sig_line.data(), sig_line.size()) +
      "\ntrusted comment: " + comment + "\n" + b64(global, sizeof global) + "\n";
  // Both finished texts are base64-encoded once more as a whole, on top of the base64 lines inside
  // them.
  const auto as_bytes = [](const std::string& s) {
    return b64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return {as_bytes(pub_file), as_bytes(sig_file)};
}

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  randombytes_buf(v.data(), v.size());
  return v;
}

void BM_Verify(benchmark::State& state) {
  // The first argument is a size in MiB: 8 << 20 is 8388608 bytes. Making the data and signing it
  // stay outside the loop, so only verification is timed.
  const auto data = payload(static_cast<std::size_t>(state.range(0)) << 20);
  const auto s = sign(data, state.range(1) != 0);
  for (auto _ : state) {
    auto ok = update::verify_minisign(data, s.signature, s.public_key);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(1) ? "prehashed (ED)" : "legacy (Ed)");
}
BENCHMARK(BM_Verify)->Args({8, 1})->Args({8, 0})->Args({64, 1})->Args({64, 0})->Unit(
    benchmark::kMillisecond);

void BM_InstallerFromZip(benchmark::State& state) {
  // An installer of random (incompressible) bytes next to a few small files.
  const auto installer = payload(static_cast<std::size_t>(state.range(0)) << 20);
  // mkdtemp replaces the X characters in place, so the path has to be a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) std::abort();
  const auto path = std::filesystem::path(templ) / "a.zip";
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const char* name : {"README.txt", "LICENSE.txt", "bin/Quorvane_setup.exe"}) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(z, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION, 1);
    if (std::string_view(name).ends_with(".exe")) {
      zipWriteInFileInZip(z, installer.data(), static_cast<unsigned>(installer.size()));
    } else {
      // The small entries hold the first five characters of their own names, such as "READM".
      zipWriteInFileInZip(z, name, 5);
    }
    zipCloseFileInZip(z);
  }
  // Closing writes the archive's central directory, so this has to come before the file is read
  // back.
  zipClose(z, nullptr);
  std::ifstream in(path, std::ios::binary);
  // The archive is held in memory, which lets the directory go before timing starts and keeps disk
  // reads out of the result.
  const std::vector<std::uint8_t> archive{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(templ);
  for (auto _ : state) {
    auto found = update::installer_from_zip(archive);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
  // Throughput counts the unpacked installer bytes, not the size of the archive.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer.size()));
}
BENCHMARK(BM_InstallerFromZip)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
