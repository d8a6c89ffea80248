#include "base/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korva {
namespace {

// Checks the bytes in a heap block of exactly their size, so that a read past the end is a sanitizer error.
std::optional<std::size_t> check(const std::vector<std::uint8_t>& bytes) {
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  const auto from_bytes = utf8_valid_up_to(std::span<const std::uint8_t>(exact.get(), bytes.size()));
  const auto from_text =
      utf8_valid_up_to(std::string_view(reinterpret_cast<const char*>(exact.get()), bytes.size()));
  EXPECT_EQ(from_bytes, from_text);
  EXPECT_EQ(is_utf8(std::span<const std::uint8_t>(exact.get(), bytes.size())), !from_bytes.has_value());
  return from_bytes;
}

TEST(Utf8, AcceptsWellFormedTextUpToEveryBoundary) {
  const std::vector<std::uint8_t> cases[] = {
      {},
      {'p', 'l', 'a', 'i', 'n'},
      {0x00},
      {0x7F},                    // last one-byte
      {0xC2, 0x80},              // first two-byte
      {0xDF, 0xBF},              // last two-byte
      {0xE0, 0xA0, 0x80},        // first three-byte
      {0xED, 0x9F, 0xBF},        // just below the surrogates
      {0xEE, 0x80, 0x80},        // just above the surrogates
      {0xEF, 0xBF, 0xBF},        // last three-byte
      {0xF0, 0x90, 0x80, 0x80},  // first four-byte
      {0xF4, 0x8F, 0xBF, 0xBF},  // U+10FFFF
      {'a', 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'z'},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c), std::nullopt) << ::testing::PrintToString(c);
  EXPECT_TRUE(is_utf8(std::string_view("\xC3\xA4\xC3\xB6 \xE2\x82\xAC")));
}

TEST(Utf8, FindsTheFirstMalformedSequence) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t valid_up_to;
  };
  const Case cases[] = {
      // Cut off by the end of the text, after every possible number of bytes.
      {{'a', 'b', 0xC3}, 2},
      {{0xE2}, 0},
      {{0xE2, 0x82}, 0},
      {{'x', 0xF0}, 1},
      {{0xF0, 0x9F}, 0},
      {{0xF0, 0x9F, 0x98}, 0},
      {{0xC3, 0xA4, 0xF4, 0x8F, 0xBF}, 2},
      // Above U+10FFFF.
      {{0xF4, 0x90, 0x80, 0x80}, 0},
      {{0xF4, 0xBF, 0xBF, 0xBF}, 0},
      {{'a', 0xF5, 0x80, 0x80, 0x80}, 1},
      {{0xF7, 0xBF, 0xBF, 0xBF}, 0},
      // Lone continuation bytes.
      {{0x80}, 0},
      {{0xBF}, 0},
      {{'a', 0x80, 'b'}, 1},
      {{0xC3, 0xA4, 0xA4}, 2},
      {{0xE2, 0x82, 0xAC, 0x80}, 3},
      // Bytes that never occur: C0, C1, F5-FF.
      {{0xC0}, 0},
      {{0xC1, 0xBF}, 0},
      {{0xF5}, 0},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0},
      {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0},
      {{'o', 'k', 0xFE}, 2},
      {{0xFF}, 0},
      // Overlong forms.
      {{0xC0, 0xAF}, 0},
      {{0xC1, 0x81}, 0},
      {{0xE0, 0x80, 0xAF}, 0},
      {{0xE0, 0x9F, 0xBF}, 0},
      {{0xF0, 0x80, 0x80, 0xAF}, 0},
      {{0xF0, 0x8F, 0xBF, 0xBF}, 0},
      // Surrogates.
      {{0xED, 0xA0, 0x80}, 0},
      {{0xED, 0xBF, 0xBF}, 0},
      // A later byte that does not continue the sequence.
      {{0xC3, 'x'}, 0},
      {{0xE2, 0x82, 'x'}, 0},
      {{0xF0, 0x9F, 0x98, 0xC3}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.bytes), c.valid_up_to) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, EveryByteAloneIsWellFormedExactlyWhenItIsAscii) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(check({static_cast<std::uint8_t>(b)}) == std::nullopt, b < 0x80) << b;
  }
}

}  // namespace
}  // namespace korva
