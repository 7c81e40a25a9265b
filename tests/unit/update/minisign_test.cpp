/*
 * Checks that verify_minisign accepts genuine signatures and refuses altered ones. Signatures and
 * public keys are passed as the Base64 of a whole minisign text file, whose second line is Base64
 * once more. The altered inputs are therefore made by decoding the file, splitting it into lines,
 * changing one line, joining the lines and encoding the result again.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "support.h"
#include "update/texts.h"

namespace update {
namespace {

using namespace update_test;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes the Base64 of a .minisig file into its text.
std::string decode(const std::string& b64) {
  // Decoded data is shorter than its Base64, so a buffer of the input's size is enough; it is cut
  // to the real length afterwards.
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// The line feeds are dropped and a final one adds no empty entry, so join() gives back a text that
// ended in a line feed unchanged.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string join(const std::vector<std::string>& ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(dir.path, "project");
    other = make_key(dir.path, "other");
    package = "package contents \x01\x02\x03 of the update";
    write_file(dir.path / "update.bin", package);
    signature = sign(dir.path / "update.bin", key);
  }
  TempDir dir;
  KeyPair key;
  KeyPair other;
  std::string package;
  std::string signature;
};

TEST_F(Minisign, AcceptsBothAlgorithms) {
  EXPECT_TRUE(verify_minisign(as_bytes(package), signature, key.public_base64));
  const auto legacy = sign(dir.path / "update.bin", key, /*legacy=*/true);
  // Makes sure the legacy switch really produced a different signature; otherwise the same one
  // would be tested twice.
  EXPECT_NE(decode(legacy), decode(signature));
  auto ok = verify_minisign(as_bytes(package), legacy, key.public_base64);
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(Minisign, RefusesEveryAttack) {
  std::string tampered = package;
  // Flips a single bit, turning the `k` of "package" into `K`, so the length stays the same and
  // only the content can give the change away.
  tampered[3] ^= 0x20;

  // The signature made with another key (other key id).
  write_file(dir.path / "other.bin", package);
  const auto other_sig = sign(dir.path / "other.bin", other);

  // Another key given the project's key id: the id matches, the signature does not.
  auto forged_key_lines = lines(decode(other.public_base64));
  {
    std::string raw(decode(forged_key_lines[1]));
    std::string project_raw(decode(lines(decode(key.public_base64))[1]));
    // The decoded line starts with 2 bytes for the algorithm, followed by the 8-byte key id. Only
    // the id is replaced; the key material after it stays that of the other key.
    std::copy_n(project_raw.begin() + 2, 8, raw.begin() + 2);
    forged_key_lines[1] = base64(raw);
  }
  const auto other_sig_lines = lines(decode(other_sig));
  auto forged_sig_lines = other_sig_lines;
  {
    std::string raw(decode(forged_sig_lines[1]));
    std::string project_raw(decode(lines(decode(key.public_base64))[1]));
    // The signature line has its key id at the same place. With the project's id in it the id
    // comparison passes, so the refusal has to come from the signature check itself.
    std::copy_n(project_raw.begin() + 2, 8, raw.begin() + 2);
    forged_sig_lines[1] = base64(raw);
  }

  // The trusted comment edited, its global signature kept.
  auto edited = lines(decode(signature));
  // Index 2 is the trusted comment, which the global signature on the next line covers.
  edited[2] = "trusted comment: timestamp:1 file:something-else";

  // The signature line cut short.
  auto truncated = lines(decode(signature));
  // Eight characters are two whole Base64 groups, so the rest still decodes: the 74 bytes become
  // 69, and the length check has to catch it.
  truncated[1] = truncated[1].substr(0, truncated[1].size() - 8);

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string public_key;
    std::string want_prefix;
  };
  const std::string bad_sig(text::kBadSignature);
  const Case kCases[] = {
      {"tampered package", tampered, signature, key.public_base64, bad_sig},
      {"signed with another key", package, other_sig, key.public_base64, bad_sig},
      {"another key with the project's key id", package, base64(join(forged_sig_lines)),
       key.public_base64, bad_sig},
      {"wrong key id", package, signature, other.public_base64, bad_sig},
      {"edited trusted comment", package, base64(join(edited)), key.public_base64, bad_sig},
      {"signature not Base64", package, "not base64 at all!", key.public_base64, bad_sig},
      {"signature file not Base64-padded", package, signature.substr(0, signature.size() - 1),
       key.public_base64, bad_sig},
      {"truncated signature", package, base64(join(truncated)), key.public_base64, bad_sig},
      {"signature file cut to two lines", package,
       base64(join({lines(decode(signature))[0], lines(decode(signature))[1]})), key.public_base64,
       bad_sig},
      {"empty signature", package, "", key.public_base64, bad_sig},
      {"public key not Base64", package, signature, "%%%", std::string(text::kBadPublicKey)},
      {"empty public key", package, signature, "", std::string(text::kBadPublicKey)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = verify_minisign(as_bytes(c.data), c.signature, c.public_key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
  }
  // The forged key itself verifies nothing of the project's.
  EXPECT_FALSE(verify_minisign(as_bytes(package), signature, base64(join(forged_key_lines))));
}

TEST_F(Minisign, KeyIdMismatchIsNamed) {
  // The table above compares only the start of the error; here the text must also say that the key
  // ids differ.
  auto r = verify_minisign(as_bytes(package), signature, other.public_base64);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("another key"), std::string::npos) << r.error();
}

TEST_F(Minisign, AcceptsCarriageReturnLineEnds) {
  auto crlf = lines(decode(signature));
  std::string text;
  // lines() removed the line feeds, so each line now ends in a carriage return and a line feed, as
  // after an edit on Windows.
  for (const auto& l : crlf) text += l + "\r\n";
  EXPECT_TRUE(verify_minisign(as_bytes(package), base64(text), key.public_base64));
}

}  // namespace
}  // namespace update
