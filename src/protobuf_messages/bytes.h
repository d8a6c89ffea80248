#pragma once

// Byte buffers of the codecs: encoders return a newly made `Bytes` of exactly the encoded size; decoders read
// a `ByteView` from its first to its last byte as one message body (no length prefix, no framing).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korva::protobuf_messages {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace korva::protobuf_messages
