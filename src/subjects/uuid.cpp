/*
 * Converts between text and 16-byte UUIDs and draws random ones. Parsing chooses a form by the
 * length of the text and its braces or prefix, then takes that wrapping off. Hyphenated text goes
 * through a group check that collects its digits, and both routes end in the same step from digits
 * to bytes. Faults come back as text, with character positions counted from 1 in the caller's
 * whole input.
 */
#include "subjects/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace korva {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_character(char c, std::size_t index) {
  return "invalid character: expected [0-9a-fA-F-], found `" + std::string(1, c) + "` at " +
         std::to_string(index + 1);
}

// Reads 32 hex digits (hyphens removed beforehand). `offsets` maps digit positions back to the input.
Result<Uuid, std::string> from_digits(std::string_view digits, std::string_view original, std::size_t shift) {
  Uuid u;
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) {
      // An equal character further left would have ended the loop already, so the first match from
      // `shift` on is the faulty one.
      std::size_t at = original.find(digits[i], shift);
      return Err(invalid_character(digits[i], at == std::string_view::npos ? i : at));
    }
    // Even positions fill the high half of a byte, odd ones the low half: "a7" gives 0xA0, then
    // 0xA7. The OR relies on the bytes starting at zero.
    u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return u;
}

Result<Uuid, std::string> parse_hyphenated(std::string_view text, std::string_view original,
                                           std::size_t shift) {
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  std::string digits;
  std::size_t group = 0;
  std::size_t group_len = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      // Group 4 is the last, so a hyphen there would open a sixth one.
      if (group >= 4 || group_len != kGroupLengths[group]) {
        if (group >= 4) return Err(std::string("invalid group count: expected 5, found more"));
        return Err("invalid group length in group " + std::to_string(group + 1) + ": expected " +
                   std::to_string(kGroupLengths[group]) + ", found " + std::to_string(group_len));
      }
      ++group;
      group_len = 0;
      continue;
    }
    if (hex_value(c) < 0) return Err(invalid_character(c, shift + i));
    digits.push_back(c);
    ++group_len;
  }
  if (group != 4) return Err("invalid group count: expected 5, found " + std::to_string(group + 1));
  if (group_len != kGroupLengths[4]) {
    return Err("invalid group length in group 5: expected 12, found " + std::to_string(group_len));
  }
  // The groups add up to 8+4+4+4+12 = 32 checked digits, just what from_digits reads without
  // looking at the size.
  return from_digits(digits, original, shift);
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  const std::string_view original = text;
  if (text.size() == 32) return from_digits(text, original, 0);
  if (text.size() == 36) return parse_hyphenated(text, original, 0);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36), original, 1);
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    return parse_hyphenated(text.substr(kUrn.size()), original, kUrn.size());
  }
  return Err("invalid length: expected length 32 for simple format or 36 for hyphenated format, found " +
             std::to_string(text.size()));
}

Uuid Uuid::new_v4() {
  Uuid u;
  std::size_t filled = 0;
  while (filled < u.bytes.size()) {
    const ssize_t n = getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      // A signal may interrupt the call before it delivers anything; a short read just goes round
      // the loop again.
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Version 4 goes into the high half of byte 6 and the variant bits 10 on top of byte 8: 0xFF
  // becomes 0x4F and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  // Positions count the hyphens already inserted, so they must go in from left to right.
  for (std::size_t at : {8u, 13u, 18u, 23u}) s.insert(at, 1, '-');
  return s;
}

}  // namespace korva
