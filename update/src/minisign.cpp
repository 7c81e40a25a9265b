/*
 * Checks a package, held in memory or read from disk, against a minisign signature and public key.
 * Both public functions pass verify() a callback that yields the bytes the signature covers, so
 * parsing and checking are shared and only the loading differs. The signature's algorithm tag
 * decides whether the callback hashes the package or returns it whole, which is why it runs after
 * the signature file has been parsed. Success needs two valid signatures: one over the package and
 * one over the trusted comment.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/texts.h"

namespace update {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Decodes padded standard Base64 and accepts it only as a whole. When given an end pointer, sodium
// can stop at a foreign character and still return 0, hence the comparison of end with the end of
// the text. The buffer size rounds up: 5 characters get 6 bytes.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines of a minisign file; a trailing "\r" is dropped from each, an empty last line ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the decoded file must outlive them. An empty line in the middle
  // is kept and counts towards the line totals the callers check.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string key_id_text(std::span<const std::uint8_t> id) {
  // minisign prints the little-endian id as one upper-case hex number.
  std::string s;
  // Walks from the last byte to the first: an id of 01 02 03 04 05 06 07 08 prints as
  // 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    s += buf;
  }
  return s;
}

// The id only tells keys apart; the key is what the signatures are checked with.
struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// Base64 is applied twice: the argument encodes the complete two-line key file, whose second line
// is again Base64. The untrusted comment's text is not looked at beyond its prefix.
Result<PublicKey> read_public_key(std::string_view base64) {
  const auto bad = [](const char* why) {
    return base::fail(std::string(text::kBadPublicKey) + why);
  };
  const auto file = from_base64(base64);
  if (!file) return bad("not Base64");
  const auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return bad("not a minisign public-key file");
  }
  const auto raw = from_base64(lines[1]);
  if (!raw) return bad("the key line is not Base64");
  // Two algorithm bytes, an 8-byte id and a 32-byte Ed25519 key, 42 in all. The exact length makes
  // the indexing and copies below stay in range.
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return bad("wrong key length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("unsupported key algorithm");
  PublicKey pk;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, pk.id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, pk.key.size(), pk.key.begin());
  return pk;
}

// What the signature covers: the BLAKE2b-512 hash of the package (prehashed) or the package.
using SignedMessage = std::function<Result<std::vector<std::uint8_t>>(bool prehashed)>;

// Goes from cheap checks to costly ones: key, file layout, line lengths, algorithm and key id come
// first, so the package is not loaded for a signature that cannot match. The errors from the
// callback and from the signature checks all carry the kBadSignature prefix.
Result<void> verify(const SignedMessage& message, std::string_view signature_base64,
                    std::string_view public_key_base64) {
  // sodium_init returns 0 the first time, 1 if already done and -1 on failure. The static local
  // runs it once, even with several threads.
  static const bool sodium_ready = sodium_init() >= 0;
  const auto bad = [](const std::string& why) {
    return base::fail(std::string(text::kBadSignature) + why);
  };
  if (!sodium_ready) return bad("the crypto library could not be initialised");

  auto pk = read_public_key(public_key_base64);
  if (!pk) return base::fail(pk.error());

  const auto file = from_base64(signature_base64);
  if (!file) return bad("not Base64");
  const auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
  // The four lines are the untrusted comment, the package signature, the trusted comment and the
  // global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return bad("not a minisign signature file");
  }
  const auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    return bad("malformed signature line");
  }
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return bad("malformed trusted comment signature");

  // "ED" marks a signature over the package's hash, "Ed" one over the package itself; the case of
  // the second letter is the only difference.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return bad("unsupported signature algorithm");

  const std::span<const std::uint8_t> key_id(sig->data() + 2, kKeyIdBytes);
  // A differing id gives a clearer error than a failed signature would. A matching id proves
  // nothing by itself; the check with the key does.
  if (!std::equal(key_id.begin(), key_id.end(), pk->id.begin())) {
    return bad("signed with another key (key id " + key_id_text(key_id) + ", expected " +
               key_id_text(pk->id) + ")");
  }
  const std::uint8_t* signature = sig->data() + 2 + kKeyIdBytes;

  const auto signed_message = message(prehashed);
  if (!signed_message) return bad(signed_message.error());
  if (crypto_sign_verify_detached(signature, signed_message->data(), signed_message->size(),
                                  pk->key.data()) != 0)
    return bad("the package does not match its signature");

  // The global signature covers the file's signature followed by the trusted comment.
  const auto comment = lines[2].substr(kTrusted.size());
  // The signed bytes are the 64 of the package signature and then the comment without its "trusted
  // comment: " prefix. This ties the comment to this package, so one from another signature file
  // does not verify.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  pk->key.data()) != 0) {
    return bad("the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                             std::string_view public_key_base64) {
  return verify(
      [data](bool prehashed) -> Result<std::vector<std::uint8_t>> {
        if (!prehashed) return std::vector<std::uint8_t>(data.begin(), data.end());
        // 64 bytes, unkeyed, the same hash that the file version builds up in steps.
        std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        return hash;
      },
      signature_base64, public_key_base64);
}

Result<void> verify_minisign_file(const std::filesystem::path& file,
                                  std::string_view signature_base64,
                                  std::string_view public_key_base64) {
  return verify(
      [&file](bool prehashed) -> Result<std::vector<std::uint8_t>> {
        std::ifstream in(file, std::ios::binary);
        if (!in) return base::fail("the package cannot be read");
        std::vector<std::uint8_t> out;
        crypto_generichash_state state;
        if (prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(256 * 1024);
        // The last read usually comes up short and sets the fail bit, yet its gcount() bytes still
        // count, so they are processed before the loop tests the stream again.
        while (in) {
          in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          const auto n = static_cast<std::size_t>(in.gcount());
          const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
          if (prehashed) {
            crypto_generichash_update(&state, p, n);
          } else {
            // A legacy signature needs the whole package in memory, while the hashed form needs
            // one 256 KiB buffer whatever the file's size.
            out.insert(out.end(), p, p + n);
          }
        }
        // End of file also ends the loop; bad() singles out a real read error, which would
        // otherwise pass as a shorter package.
        if (in.bad()) return base::fail("the package cannot be read");
        if (prehashed) {
          out.resize(crypto_generichash_BYTES_MAX);
          crypto_generichash_final(&state, out.data(), out.size());
        }
        return out;
      },
      signature_base64, public_key_base64);
}

}  // namespace update
