#pragma once

// Structural check of an encoded message against its descriptor, by the probe's decode rules: keys, wire
// types of known fields, varints, lengths, UTF-8 of texts and map keys, groups of unknown fields and the
// nesting budget of 100 levels. A body that passes is then parsed by libprotobuf, which accepts everything
// the check accepts; the check alone names the fault and its context the way the probe's decode errors do.
//
// Two passes share the rules. `quick_check_wire` is a decode's first pass: it only tells whether the body
// passes, and leaves the UTF-8 of texts to the parse that follows (libprotobuf refuses malformed UTF-8 in
// every string field of these proto3 messages, map keys and values included). It never passes a body that
// `check_wire` refuses for anything but UTF-8. When it or the parse refuses, `check_wire` names the fault
// (and decides, should it accept what the quick pass refused).

#include <google/protobuf/descriptor.h>

#include <cstdint>

#include "base/result.h"
#include "protobuf_messages/bytes.h"
#include "protobuf_messages/decode_error.h"

namespace korva::protobuf_messages {

inline constexpr int kNestingBudget = 100;

struct WireSummary {
  bool has_unknown_fields = false;  // some field was skipped
};

// The rules of one message type, looked up once and kept for the life of the program.
struct WireRules;

// Nothing for a type outside the packages zephon and momo.
const WireRules* wire_rules(const google::protobuf::Descriptor* type);

// `type` must be a message of the packages zephon or momo.
Result<WireSummary, DecodeError> check_wire(const google::protobuf::Descriptor* type, ByteView body);
Result<WireSummary, DecodeError> check_wire(const WireRules& rules, ByteView body);

enum class QuickVerdict : std::uint8_t { Refused, Passed, PassedWithUnknownFields };

QuickVerdict quick_check_wire(const WireRules& rules, ByteView body);

}  // namespace korva::protobuf_messages
