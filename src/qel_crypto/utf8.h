#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korva::qel_crypto {

// Where well-formed UTF-8 ends in `bytes` (no overlong forms, no surrogates, nothing above U+10FFFF, no cut
// sequence), or nothing when all of it is well-formed.
std::optional<std::size_t> utf8_valid_up_to(std::span<const std::uint8_t> bytes);

// The error text for a failed check: "invalid utf-8 sequence from index <n>".
std::string utf8_error_text(std::size_t valid_up_to);

}  // namespace korva::qel_crypto
