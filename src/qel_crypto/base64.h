#pragma once

// Strict base64 (RFC 4648, standard alphabet with '+' and '/'): padding with '=' is required and must be
// canonical. A text whose length is not a multiple of four, with missing or surplus padding, with non-zero
// unused bits in its last symbol, or with any character outside the alphabet (white space included) is
// rejected. The empty text decodes to no bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korva::qel_crypto {

enum class Base64ErrorKind {
  InvalidLength,
  InvalidByte,
  InvalidLastSymbol,
  InvalidPadding,
};

struct Base64Error {
  Base64ErrorKind kind;
  // Position and value of the offending character (InvalidByte, InvalidLastSymbol).
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  std::string to_string() const;
  bool operator==(const Base64Error&) const = default;
};

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace korva::qel_crypto
