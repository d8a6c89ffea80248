/*
 * Pins down a strict base64 decoder by its accepted texts, its rejected texts and the wording of
 * its errors. Accepted texts are compared by their decoded bytes, rejected ones by error kind and
 * offset. The length is judged before the symbols, so a text whose length is not a multiple of
 * four reports offset 0 whatever else it holds.
 */
#include "qel_crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace korva::qel_crypto {
namespace {

std::string decoded_text(std::string_view base64) {
  auto bytes = base64_decode(base64);
  EXPECT_TRUE(bytes.ok()) << base64;
  // EXPECT_TRUE does not leave the function, so a failed decode needs its own return before the
  // bytes are read.
  if (!bytes) return "<error>";
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, DecodesTheTestVectorsOfTheStandard) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto& [text, plain] : vectors) EXPECT_EQ(decoded_text(text), plain) << text;
}

TEST(Base64, DecodesEveryCharacterOfTheAlphabet) {
  auto bytes = base64_decode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  ASSERT_TRUE(bytes.ok());
  // 64 symbols of 6 bits make 384 bits, which is 48 bytes.
  ASSERT_EQ(bytes->size(), 48u);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0x10);
  // The last group, 89+/, has the values 60 to 63. Their bits 111100 111101 111110 111111 regroup
  // into F3 DF BF.
  EXPECT_EQ((*bytes)[45], 0xF3);
  EXPECT_EQ((*bytes)[46], 0xDF);
  EXPECT_EQ((*bytes)[47], 0xBF);
}

TEST(Base64, RejectsNonCanonicalAndForeignTexts) {
  struct Case {
    const char* text;
    Base64ErrorKind kind;
    std::size_t offset;
  };
  // The offset is that of the offending symbol, and for padding that of the first misplaced sign.
  // In the last two cases the final symbol carries bits that no byte uses: h is 33, binary 100001,
  // but its low four bits must be zero, as in g, which is 32.
  const Case cases[] = {
      {"Zg", Base64ErrorKind::InvalidLength, 0},         // padding removed
      {"Zg=", Base64ErrorKind::InvalidLength, 0},        // padding cut short
      {"Zm9vYmFy=", Base64ErrorKind::InvalidLength, 0},  // surplus padding
      {"Zg===", Base64ErrorKind::InvalidLength, 0},
      {"Z===", Base64ErrorKind::InvalidPadding, 1},  // three padding symbols
      {"====", Base64ErrorKind::InvalidPadding, 0},
      {"Zg==Zm9v", Base64ErrorKind::InvalidPadding, 2},  // padding in the middle
      {"Zm9\nYmFy", Base64ErrorKind::InvalidByte, 3},    // line break
      {"Zm9 YmFy", Base64ErrorKind::InvalidByte, 3},     // space
      {"Zm9-YmFy", Base64ErrorKind::InvalidByte, 3},     // URL-safe alphabet
      {"Zm9_", Base64ErrorKind::InvalidByte, 3},
      {"Zh==", Base64ErrorKind::InvalidLastSymbol, 1},  // unused bits set
      {"Zm9=", Base64ErrorKind::InvalidLastSymbol, 2},
  };
  for (const Case& c : cases) {
    auto result = base64_decode(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().offset, c.offset) << c.text;
  }
}

TEST(Base64, ErrorTextsNameTheOffendingByte) {
  EXPECT_EQ(base64_decode("Zm9\nYmFy").error().to_string(), "invalid byte 0x0A at offset 3");
  EXPECT_EQ(base64_decode("Zh==").error().to_string(), "invalid last symbol 0x68 at offset 1");
  EXPECT_EQ(base64_decode("Zg").error().to_string(), "invalid length");
}

}  // namespace
}  // namespace korva::qel_crypto
