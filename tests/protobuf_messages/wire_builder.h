/*
 * Builds a byte buffer one call at a time: the appending methods add to the end and return the
 * object, so calls chain. Field order and tags are not checked, so a test can also produce
 * malformed messages.
 */
#pragma once

// Hand-built protobuf bytes for tests: keys, varints and nested bodies spelled out one by one.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "protobuf_messages/bytes.h"

namespace korva::protobuf_messages::testing {

class Wire {
 public:
  Wire() = default;
  Wire(std::initializer_list<int> raw) {
    for (int b : raw) bytes_.push_back(static_cast<std::uint8_t>(b));
  }

  Wire& varint(std::uint64_t v) {
    // Seven bits go out per byte, lowest first, with the top bit set on all but the last: 300
    // becomes AC 02.
    while (v >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& key(std::uint32_t tag, int wire_type) { return varint((std::uint64_t{tag} << 3) | wire_type); }
  // Field with wire type varint.
  Wire& v(std::uint32_t tag, std::uint64_t value) { return key(tag, 0).varint(value); }
  // Length-delimited field.
  Wire& s(std::uint32_t tag, std::string_view text) {
    key(tag, 2).varint(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Wire& m(std::uint32_t tag, const Wire& body) {
    // The length precedes the body, so the nested Wire must be complete when passed; later
    // additions to it are not picked up.
    key(tag, 2).varint(body.bytes_.size());
    return raw(body);
  }
  Wire& f64(std::uint32_t tag, std::uint64_t bits) {
    key(tag, 1);
    // Writes the given bit pattern lowest byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  Wire& raw(const Wire& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  Wire& raw(std::initializer_list<int> raw) {
    for (int b : raw) bytes_.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }
  operator ByteView() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace korva::protobuf_messages::testing
