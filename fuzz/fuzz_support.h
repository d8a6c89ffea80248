#pragma once

// Checks shared by the decoder fuzz targets: whatever decodes must encode, decode again to an equal message,
// and agree with libprotobuf about what is well-formed.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdlib>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/encode.h"

namespace korva::protobuf_messages::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The wire check accepted the body but libprotobuf refused it: the two disagree.
inline void require_no_disagreement(const DecodeError& e) {
  require(e.description != "message refused by the protobuf library");
}

// libprotobuf's own bytes with map entries in key order: equal for equal messages, NaN payloads included.
inline std::string canonical(const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

inline bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return canonical(a) == canonical(b);
}

template <class M>
void check_round_trip(const M& message) {
  const Bytes bytes = encode_message(message);
  require(bytes.size() == encoded_len(message));
  M again;
  auto decoded = decode_into(again, bytes);
  require(decoded.ok());
  require(same(message, again));
}

template <class M, class Decode>
void fuzz_decoder(const std::uint8_t* data, std::size_t size, Decode decode) {
  auto result = decode(ByteView(data, size));
  if (!result) {
    require_no_disagreement(result.error());
    return;
  }
  check_round_trip<M>(*result);
}

}  // namespace korva::protobuf_messages::fuzz
