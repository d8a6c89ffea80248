/*
 * Decodes padded base64 strictly and reports the first offending symbol with its offset. One pass
 * checks every symbol against a table built at compile time, so the second pass can gather bits
 * without checks. Empty text gives an empty result.
 */
#include "qel_crypto/base64.h"

#include <array>
#include <cstdio>

namespace korva::qel_crypto {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index in 0..255 where char is signed.
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Err<Base64Error> invalid_byte(Base64ErrorKind kind, std::string_view text, std::size_t offset) {
  return Err(Base64Error{kind, offset, static_cast<std::uint8_t>(text[offset])});
}

}  // namespace

std::string Base64Error::to_string() const {
  // The longest message, with a 20-digit offset, takes 55 characters and the terminator.
  char buffer[64];
  switch (kind) {
    case Base64ErrorKind::InvalidLength:
      return "invalid length";
    case Base64ErrorKind::InvalidPadding:
      return "invalid padding";
    case Base64ErrorKind::InvalidByte:
      std::snprintf(buffer, sizeof buffer, "invalid byte 0x%02X at offset %zu", byte, offset);
      return buffer;
    case Base64ErrorKind::InvalidLastSymbol:
      std::snprintf(buffer, sizeof buffer, "invalid last symbol 0x%02X at offset %zu", byte, offset);
      return buffer;
  }
  return "invalid base64";
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  // With this check, stripping the padding never leaves a single symbol over, whose 6 bits could
  // not make a byte.
  if (text.size() % 4 != 0) return Err(Base64Error{Base64ErrorKind::InvalidLength});
  // Padding is one or two '=' at the very end; a '=' anywhere else is an error of its own.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Tested before the table, which lacks '=' too and would report InvalidByte. "====" ends here
    // at offset 0, since at most two are stripped.
    if (text[i] == '=') return Err(Base64Error{Base64ErrorKind::InvalidPadding, i, '='});
    if (kDecode[static_cast<std::uint8_t>(text[i])] == kNotInAlphabet) {
      return invalid_byte(Base64ErrorKind::InvalidByte, text, i);
    }
  }

  std::vector<std::uint8_t> out;
  // Exact, not an estimate: 2, 3 or 4 symbols give 1, 2 or 3 bytes.
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) | kDecode[static_cast<std::uint8_t>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Keeps just the bits not yet written. "TQ==" gathers 19 << 6 | 16 = 1232, writes 1232 >> 4
      // = 77 and leaves 0; "TR==" leaves 1 and is refused below.
      bits &= (1u << bit_count) - 1;
    }
  }
  // One or two padding symbols leave 4 or 2 unused bits, which must be zero so that every byte string has
  // exactly one text.
  if (bits != 0) return invalid_byte(Base64ErrorKind::InvalidLastSymbol, text, symbols - 1);
  return out;
}

}  // namespace korva::qel_crypto
