/*
 * Checks a UTF-8 validator that returns nothing for well-formed input and otherwise the number of
 * good bytes before the first bad sequence.
 */
#include "qel_crypto/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva::qel_crypto {
namespace {

std::optional<std::size_t> check(const std::vector<std::uint8_t>& bytes) { return utf8_valid_up_to(bytes); }

TEST(Utf8, AcceptsWellFormedText) {
  // Covers every sequence length from one to four bytes and ends with U+10FFFF, the highest code
  // point.
  const std::string text = "plain ascii, \xC3\xA4\xC3\xB6, \xE2\x82\xAC, \xF0\x9F\x98\x80, \xF4\x8F\xBF\xBF";
  EXPECT_EQ(check({text.begin(), text.end()}), std::nullopt);
  EXPECT_EQ(check({}), std::nullopt);
}

TEST(Utf8, FindsTheFirstMalformedSequence) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    // Counts up to the start of the broken sequence, not to the byte that breaks it: E2 82 'x'
    // gives 0, while C3 A4 F5 80 gives 2 because the first two bytes form a complete character.
    std::size_t valid_up_to;
  };
  const Case cases[] = {
      {{0xFF}, 0},
      {{'a', 0x80}, 1},               // lone continuation byte
      {{'a', 'b', 0xC3}, 2},          // cut sequence
      {{0xC0, 0xAF}, 0},              // overlong two-byte form
      {{0xE0, 0x80, 0xAF}, 0},        // overlong three-byte form
      {{0xED, 0xA0, 0x80}, 0},        // surrogate
      {{0xF0, 0x80, 0x80, 0xAF}, 0},  // overlong four-byte form
      {{0xF4, 0x90, 0x80, 0x80}, 0},  // above U+10FFFF
      {{0xE2, 0x82, 'x'}, 0},         // bad third byte
      {{0xC3, 0xA4, 0xF5, 0x80}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.bytes), c.valid_up_to);
}

}  // namespace
}  // namespace korva::qel_crypto
