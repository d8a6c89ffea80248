#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korva {

// A 128-bit UUID, bytes in their stored (big-endian text) order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the 36-character hyphenated form, 32 hexadecimal digits, the hyphenated form in braces and
  // "urn:uuid:" followed by the hyphenated form; hexadecimal digits in either case. The error is a
  // description of the fault.
  static Result<Uuid, std::string> parse(std::string_view text);
  // A random version-4 UUID from the operating system's random source.
  static Uuid new_v4();
  static Uuid nil() { return Uuid{}; }

  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }
  // 32 lowercase hexadecimal digits, no hyphens.
  std::string simple() const;
  // 36 lowercase characters, 8-4-4-4-12.
  std::string hyphenated() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace korva
