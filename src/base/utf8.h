#pragma once

// The one UTF-8 check of the program: well-formed UTF-8 as the Unicode standard defines it. Refused are
// bytes C0, C1 and F5-FF, a continuation byte (80-BF) where a sequence should start, overlong forms,
// surrogates (U+D800-U+DFFF), code points above U+10FFFF, and a sequence cut off by the end of the text.
// Nothing past the end of the text is ever read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korva {

// Where well-formed UTF-8 ends in the text (the index of the first byte of the first malformed sequence),
// or nothing when all of it is well-formed.
std::optional<std::size_t> utf8_valid_up_to(std::string_view text);
std::optional<std::size_t> utf8_valid_up_to(std::span<const std::uint8_t> bytes);

inline bool is_utf8(std::string_view text) { return !utf8_valid_up_to(text).has_value(); }
inline bool is_utf8(std::span<const std::uint8_t> bytes) { return !utf8_valid_up_to(bytes).has_value(); }

}  // namespace korva
