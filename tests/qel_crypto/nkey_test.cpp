// NKeys: published test vectors and the encoding of generated pairs.

#include "qel_crypto/nkey.h"

#include <gtest/gtest.h>

namespace korva::qel_crypto::nkey {
namespace {

// From the NKeys reference test suites.
constexpr std::string_view kUserSeed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
// A public key and a seed share one base32 layout and differ in their leading letters: U or A
// here, against SU or SA for the matching seeds.
constexpr std::string_view kUserPublic = "UCK5N7N66OBOINFXAYC2ACJQYFSOD4VYNU6APEJTAVFZB2SVHLKGEW7L";
constexpr std::string_view kAccountSeed = "SAANJIBNEKGCRUWJCPIWUXFBFJLR36FJTFKGBGKAT7AQXH2LVFNQWZJMQU";
constexpr std::string_view kAccountPublic = "ADQ4BYM5KICR5OXDSP3S3WVJ5CYEORGQKT72SVRF2ZDVA7LTFKMCIPGY";
// Signature of the nonce "PXoWU7zWAMt75FY" with the user seed (base64 in the suites), as hex here.
constexpr std::string_view kSignatureHex =
    "65a022543801e42798a17a10edc0429aaf99965cd49c65280d56fc0bb3e2956bc2b3c5ca7d4721014873d8fe0160017ef83837c3"
    "4e42ab"
    "24054438862fa2eb0f";

// Writes two lowercase digits per byte, high half first, so 0x65 becomes "65" and the result
// compares directly with kSignatureHex.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(NKey, PublishedVectors) {
  for (const auto& [seed, pub] :
       {std::pair{kUserSeed, kUserPublic}, std::pair{kAccountSeed, kAccountPublic}}) {
    // The seed text alone must yield the public key, and encoding the pair again must give the
    // same seed text.
    auto kp = KeyPair::from_seed(seed);
    ASSERT_TRUE(kp) << kp.error();
    EXPECT_EQ(kp->public_key(), pub);
    EXPECT_EQ(kp->seed(), seed);
  }
  auto signature = sign_nonce(kUserSeed, "PXoWU7zWAMt75FY");
  ASSERT_TRUE(signature);
  // Ed25519 signatures are deterministic, so a fixed seed and nonce can be compared with fixed
  // bytes.
  EXPECT_EQ(hex(*signature), kSignatureHex);
}

TEST(NKey, BrokenSeedsAreRefused) {
  std::string bad_crc(kUserSeed);
  // The choice between 'A' and 'B' guarantees a changed character. This seed ends in 'U', so it
  // becomes 'A', which alters bits of the checksum at the end.
  bad_crc.back() = bad_crc.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(KeyPair::from_seed(bad_crc));
  // This text is well-formed base32 with a matching checksum, so it must be refused for its kind.
  EXPECT_FALSE(KeyPair::from_seed(kUserPublic));
  EXPECT_FALSE(KeyPair::from_seed(kUserSeed.substr(1)));
  EXPECT_FALSE(KeyPair::from_seed("not base32!"));
}

TEST(NKey, GeneratedPairsOfEveryType) {
  // Words match in any letter case, and both an unknown word and empty text expect the module
  // letter 'M'.
  const std::vector<std::pair<std::string, char>> types = {
      {"server", 'N'}, {"cluster", 'C'}, {"OPERATOR", 'O'}, {"Account", 'A'}, {"user", 'U'},
      {"module", 'M'}, {"service", 'V'}, {"curve", 'X'},    {"foo", 'M'},     {"", 'M'}};
  for (const auto& [text, letter] : types) {
    auto kp = KeyPair::generate(key_pair_type_from_text(text));
    ASSERT_TRUE(kp);
    // One prefix byte, 32 key bytes and 2 checksum bytes make 280 bits, or 56 base32 characters. A
    // seed has a second prefix byte: 288 bits, rounded up to 58 characters.
    EXPECT_EQ(kp->public_key().size(), 56u);
    EXPECT_EQ(kp->seed().size(), 58u);
    EXPECT_EQ(kp->public_key()[0], letter) << text;
    EXPECT_EQ(kp->seed().substr(0, 2), std::string("S") + letter) << text;
    auto back = KeyPair::from_seed(kp->seed());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key(), kp->public_key());
  }
  EXPECT_NE(KeyPair::generate(KeyPairType::User)->seed(), KeyPair::generate(KeyPairType::User)->seed());
}

}  // namespace
}  // namespace korva::qel_crypto::nkey
