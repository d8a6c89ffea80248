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
//
// Asked to, the quick pass also counts the elements of repeated message fields (maps aside) in the root
// body and in the bodies of the root's singular message fields, so that the decode can make room for them
// before the parse, which would otherwise grow each field's array of elements one step at a time.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <cstddef>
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

// A repeated message field with at least two elements in the body, and what making room for them takes.
struct ElementCount {
  // The root's singular message field whose body holds the elements, or nothing when the root's does.
  const google::protobuf::FieldDescriptor* owner;
  const google::protobuf::Message* owner_default;  // the owner type's default instance
  // Where the field's elements are, from the start of the message that holds them (as reflection finds
  // them, found once: reflection's checks would cost more than the room saves).
  std::ptrdiff_t offset;
  std::uint32_t count;
};

// Left unset but for `size` until the quick pass fills it.
struct ElementCounts {
  // Bodies larger than this go uncounted: growing their arrays is a small part of parsing them, and a large
  // array made at once can cost the allocator more than the steps.
  static constexpr std::size_t kMaxBody = 4096;
  // Fields counted per root type at most; the first ones found count.
  static constexpr int kMax = 4;
  const google::protobuf::Reflection* root;  // of the root message
  std::array<ElementCount, kMax> fields;
  int size = 0;
};

// `counts`, when given, receives the counts of a body that passes.
QuickVerdict quick_check_wire(const WireRules& rules, ByteView body, ElementCounts* counts = nullptr);

}  // namespace korva::protobuf_messages
