#include "base/utf8.h"

namespace korva {
namespace {

// The length of the well-formed sequence at the start of the `left` bytes at `s` (left > 0), or 0.
std::size_t sequence_length(const std::uint8_t* s, std::size_t left) {
  const std::uint8_t lead = s[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte; for the later ones it is always 80-BF.
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5-FF
  }
  if (left < length) return 0;
  if (s[1] < second_min || s[1] > second_max) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::size_t> utf8_valid_up_to(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = sequence_length(bytes.data() + at, bytes.size() - at);
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

std::optional<std::size_t> utf8_valid_up_to(std::string_view text) {
  return utf8_valid_up_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace korva
