// Minisign public keys and signatures as the build and the update service give them. Input: the
// public-key file, a NUL, the signature file, a NUL, the signed data. Each file is checked both
// Base64-encoded by us (reaching the line and field parsing) and as given (the Base64 decoding).
#include <sodium.h>

#include <string>
#include <vector>

#include "check.h"
#include "update/minisign.h"
#include "update/texts.h"

namespace {

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void verify(std::span<const std::uint8_t> data, std::string_view signature, std::string_view key) {
  const auto result = update::verify_minisign(data, signature, key);
  if (!result) {
    fuzz::check(result.error().starts_with(update::text::kBadPublicKey) ||
                    result.error().starts_with(update::text::kBadSignature),
                "a refusal names the key or the signature");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  fuzz::check(ready, "libsodium starts");
  std::string_view input = fuzz::text(bytes, size);
  const std::string_view key = fuzz::take_until(input, '\0');
  const std::string_view signature = fuzz::take_until(input, '\0');
  const std::span data(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  verify(data, base64(signature), base64(key));
  verify(data, signature, key);
  return 0;
}
