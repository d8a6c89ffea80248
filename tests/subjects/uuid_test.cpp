/*
 * Checks that UUID parsing accepts several spellings of one value, normalises them to lower case
 * and reports malformed text by kind of error. It also covers the nil value and the bits that mark
 * a generated id as version 4.
 */
#include "subjects/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace korva {
namespace {

constexpr const char* kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsAllFourFormsInEitherCase) {
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = Uuid::parse(text);
    // The error text is streamed only when the assertion fails, so error() is not called on a
    // successful parse.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->hyphenated(), kHyphenated) << text;
    EXPECT_EQ(parsed->simple(), "67e5504410b1426f9247bb680e5fe0c8") << text;
    EXPECT_EQ(parsed->bytes[0], 0x67);
    EXPECT_EQ(parsed->bytes[15], 0xc8);
  }
}

TEST(Uuid, RejectsMalformedTexts) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // The misplaced hyphen in "67e550441-0b1-..." keeps the total at 36 characters, so the length
  // passes and the group sizes 9 and 3 are what fail. Square brackets and "urn:uuix:" match the
  // lengths of accepted forms, yet still report an invalid length.
  for (const Case& c : {Case{"", "invalid length"}, Case{"abc", "invalid length"},
                        Case{"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character"},
                        Case{"67e5504410b1426f9247bb680e5fe0cz", "invalid character"},
                        Case{"67e550441-0b1-426f-9247-bb680e5fe0c8", "invalid group length"},
                        Case{"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid group"},
                        Case{"[67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid length"},
                        Case{"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length"}}) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // rfind with position 0 can match only at the start, so this compares the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(parsed.error().rfind(c.error_start, 0), 0u) << c.text << ": " << parsed.error();
  }
}

TEST(Uuid, NilIsAllZero) {
  auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(*nil, Uuid::nil());
  EXPECT_FALSE(Uuid::parse(kHyphenated)->is_nil());
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    // The mask keeps the top two bits, which must be 10, so byte 8 lies between 0x80 and 0xBF.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    seen.insert(u.hyphenated());
  }
  // A repeated id would collapse in the set and leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace korva
