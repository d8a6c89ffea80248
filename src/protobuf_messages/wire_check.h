#pragma once

// Structural check of an encoded message against its descriptor, by the probe's decode rules: keys, wire
// types of known fields, varints, lengths, UTF-8 of texts and map keys, groups of unknown fields and the
// nesting budget of 100 levels. A body that passes is then parsed by libprotobuf, which accepts everything
// the check accepts; the check alone names the fault and its context the way the probe's decode errors do.

#include <google/protobuf/descriptor.h>

#include "base/result.h"
#include "protobuf_messages/bytes.h"
#include "protobuf_messages/decode_error.h"

namespace korva::protobuf_messages {

inline constexpr int kNestingBudget = 100;

struct WireSummary {
  bool has_unknown_fields = false;  // some field was skipped
};

// `type` must be a message of the packages zephon or momo.
Result<WireSummary, DecodeError> check_wire(const google::protobuf::Descriptor* type, ByteView body);

}  // namespace korva::protobuf_messages
