#pragma once

// Checks shared by the decoder fuzz targets: whatever decodes must encode, decode again to an equal message,
// and agree with libprotobuf about what is well-formed.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdlib>
#include <vector>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/encode.h"
#include "protobuf_messages/wire_check.h"

namespace korva::protobuf_messages::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The wire check accepted the body but libprotobuf refused it: the two disagree.
inline void require_no_disagreement(const DecodeError& e) {
  require(e.description != "message refused by the protobuf library");
}

// The decode's quick pass, counting elements or not, passes what the full wire check passes, finds the same
// unknown fields, and refuses nothing else the check passes; what it passes and the check refuses is
// malformed UTF-8 only, which the parse after it refuses.
inline void require_quick_pass_agrees(const google::protobuf::Descriptor* type, ByteView bytes) {
  const WireRules* rules = wire_rules(type);
  require(rules != nullptr);
  const QuickVerdict quick = quick_check_wire(*rules, bytes);
  ElementCounts counts;
  require(quick_check_wire(*rules, bytes, &counts) == quick);  // counting changes no verdict
  const auto full = check_wire(*rules, bytes);
  if (full) {
    require(quick ==
            (full->has_unknown_fields ? QuickVerdict::PassedWithUnknownFields : QuickVerdict::Passed));
  } else if (quick != QuickVerdict::Refused) {
    require(full.error().description == "invalid string value: data is not UTF-8 encoded");
  }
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

// Our encoders leave out a singular floating-point field that compares equal to 0.0, a negative zero
// included, where libprotobuf writes the negative zero. Such fields read back as absent: clear them in the
// original before comparing (fields with presence, oneof members among them, keep their value).
inline void clear_zero_floats(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          clear_zero_floats(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        clear_zero_floats(*reflection->MutableMessage(&message, field));
      }
      continue;
    }
    if (field->is_repeated() || field->has_presence()) continue;
    const bool zero =
        (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE &&
         reflection->GetDouble(message, field) == 0.0) ||
        (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && reflection->GetFloat(message, field) == 0.0f);
    if (zero) reflection->ClearField(&message, field);
  }
}

// Whether `decoded` is what encoding `original` with our encoders must give back.
template <class M>
bool same_after_round_trip(const M& original, const M& decoded) {
  M expected = original;
  clear_zero_floats(expected);
  return same(expected, decoded);
}

template <class M>
void check_round_trip(const M& message) {
  const Bytes bytes = encode_message(message);
  require(bytes.size() == encoded_len(message));
  M again;
  auto decoded = decode_into(again, bytes);
  require(decoded.ok());
  require(same_after_round_trip(message, again));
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
