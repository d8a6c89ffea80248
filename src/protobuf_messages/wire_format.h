#pragma once

// Low-level pieces of the protobuf wire format shared by the encoders: varint sizes and a writer into a
// buffer that was sized beforehand.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korva::protobuf_messages {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType type);

constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t field_key(std::uint32_t tag, WireType type) {
  return (static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(type);
}

constexpr std::size_t key_len(std::uint32_t tag) { return varint_len(field_key(tag, WireType::Varint)); }

// int32 and enumeration values travel as the varint of their 64-bit sign extension.
constexpr std::uint64_t sign_extended(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Writes into memory that the caller sized exactly; it never checks or grows.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* out) : p_(out) {}

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(value);
  }
  void key(std::uint32_t tag, WireType type) { varint(field_key(tag, type)); }
  void fixed64(std::uint64_t bits) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  void fixed32(std::uint32_t bits) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  void raw(const void* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(p_, data, size);
    p_ += size;
  }
  // Key, length and bytes of a length-delimited field.
  void delimited(std::uint32_t tag, std::string_view bytes) {
    key(tag, WireType::LengthDelimited);
    varint(bytes.size());
    raw(bytes.data(), bytes.size());
  }

  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

// Size of a length-delimited field holding `len` bytes.
constexpr std::size_t delimited_len(std::uint32_t tag, std::size_t len) {
  return key_len(tag) + varint_len(len) + len;
}

}  // namespace korva::protobuf_messages
