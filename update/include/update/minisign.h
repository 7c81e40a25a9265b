#pragma once
// Signatures in the minisign format, checked with libsodium.
//
// The public key is the Base64 of the two-line public-key file ("untrusted comment: ..." and
// the key line); the signature is the Base64 of the four-line .minisig file. Both the legacy
// algorithm ("Ed": Ed25519 over the file) and the pre-hashed one ("ED": Ed25519 over the
// BLAKE2b-512 hash of the file) are accepted. The key id must match, and the trusted comment
// must carry a valid global signature, exactly as the minisign tool checks it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace update {

using base::Result;

// Errors start with text::kBadPublicKey or text::kBadSignature.
[[nodiscard]] Result<void> verify_minisign(std::span<const std::uint8_t> data,
                                           std::string_view signature_base64,
                                           std::string_view public_key_base64);

// The same for a package in a file. A prehashed signature is checked while reading the file
// in pieces; only a legacy one needs the whole package in memory.
[[nodiscard]] Result<void> verify_minisign_file(const std::filesystem::path& file,
                                                std::string_view signature_base64,
                                                std::string_view public_key_base64);

}  // namespace update
