#include "protobuf_messages/decode.h"

#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <mutex>

#include "protobuf_messages/wire_check.h"

namespace korva::protobuf_messages {
namespace {

// libprotobuf logs UTF-8 and parse failures on its own; the probe reports failures in texts of its own.
void silence_libprotobuf() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

const WireRules* rules_of(const google::protobuf::Message& message) {
  silence_libprotobuf();
  return wire_rules(message.GetDescriptor());
}

// `message` is new or cleared (but for the room made for elements), so merging the body into it parses it,
// without the Clear that parsing adds (which would drop that room).
// No message of these proto3 files has required fields: the partial merge, which leaves out the check of
// them, accepts exactly what the full one does.
bool parse(google::protobuf::Message& message, ByteView bytes) {
  const google::protobuf::StringPiece body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return message.ParseFrom<google::protobuf::MessageLite::kMergePartial>(body);
}

// Room for the elements that the quick pass counted, in the fields the parse fills: libprotobuf grows an
// array of elements in steps (1, 3, 7, 15, ...), allocating and copying at each, which costs a sensor result
// of 10 channels more than the quick pass. Making room makes the owning message field, as the parse does on
// reading its body; should a later member of the same oneof replace it, the parse does that as well.
void make_room(google::protobuf::Message& message, const ElementCounts& counts) {
  for (int i = 0; i < counts.size; ++i) {
    const ElementCount& c = counts.fields[i];
    google::protobuf::Message* holder = &message;
    if (c.owner != nullptr) {
      // Made on the message's arena, so the setter need not check.
      holder = c.owner_default->New(message.GetArena());
      counts.root->UnsafeArenaSetAllocatedMessage(&message, holder, c.owner);
    }
    auto* elements = reinterpret_cast<google::protobuf::RepeatedPtrField<google::protobuf::Message>*>(
        reinterpret_cast<char*>(holder) + c.offset);
    elements->Reserve(static_cast<int>(c.count));
  }
}

// The decode of a body that the quick pass or the parse refused: the full check names the fault. Should it
// pass a body the quick pass refused, the decode goes on as that check's verdict says.
[[gnu::noinline]] Result<void, DecodeError> decode_refused(google::protobuf::Message& message,
                                                           const WireRules& rules, ByteView bytes,
                                                           QuickVerdict quick) {
  message.Clear();
  auto checked = check_wire(rules, bytes);
  if (!checked) return Err(checked.error());
  // The check accepts only what libprotobuf parses; a refusal here would be a disagreement between the two.
  if (quick != QuickVerdict::Refused || !parse(message, bytes)) {
    message.Clear();
    return Err(DecodeError{"message refused by the protobuf library", {}});
  }
  if (checked->has_unknown_fields) message.DiscardUnknownFields();
  return {};
}

// `message` is newly made or cleared.
[[gnu::always_inline]] inline Result<void, DecodeError> decode_fresh(google::protobuf::Message& message,
                                                                     const WireRules* rules, ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Err(DecodeError{"message too large", {}});
  if (rules == nullptr) return Err(DecodeError{"message type without decode rules", {}});
  ElementCounts counts;
  const QuickVerdict quick = quick_check_wire(*rules, bytes, &counts);
  if (quick == QuickVerdict::Refused) return decode_refused(message, *rules, bytes, quick);
  if (counts.size > 0) make_room(message, counts);
  // The parse checks the UTF-8 of every text, which the quick pass leaves to it.
  if (!parse(message, bytes)) return decode_refused(message, *rules, bytes, quick);
  // Nothing to discard when the check skipped no field; the reflective walk is the costliest part otherwise.
  if (quick == QuickVerdict::PassedWithUnknownFields) message.DiscardUnknownFields();
  return {};
}

// Decodes while the result is made, into the result's own message: a libprotobuf message moved into the
// result would swap with a newly made one and leave an empty one to destroy.
template <class M>
struct DecodedInPlace {
  const WireRules* rules;
  ByteView bytes;
  Result<void, DecodeError>* outcome;

  operator M() const {
    M message;
    *outcome = decode_fresh(message, rules, bytes);
    return message;
  }
};

template <class M>
Result<M, DecodeError> decode_as(ByteView bytes) {
  static const WireRules* const rules = rules_of(M::default_instance());
  Result<void, DecodeError> outcome;
  Result<M, DecodeError> result{DecodedInPlace<M>{rules, bytes, &outcome}};
  if (!outcome) result = Err(std::move(outcome).error());
  return result;
}

}  // namespace

Result<void, DecodeError> decode_into(google::protobuf::Message& message, ByteView bytes) {
  message.Clear();
  return decode_fresh(message, rules_of(message), bytes);
}

Result<::zephon::CreateJobRequest, DecodeError> decode_create_job_request(ByteView payload) {
  return decode_as<::zephon::CreateJobRequest>(payload);
}

Result<::zephon::CreateJobRequestV5, DecodeError> decode_create_job_request_v5(ByteView payload) {
  return decode_as<::zephon::CreateJobRequestV5>(payload);
}

Result<void, DecodeError> decode_empty_job_request(ByteView payload) {
  auto checked = check_wire(::zephon::DeleteJobRequest::descriptor(), payload);
  if (!checked) return Err(checked.error());
  return {};
}

Result<std::uint32_t, DecodeError> decode_probe_info_request(ByteView payload) {
  auto request = decode_as<::zephon::ProbeInfoRequest>(payload);
  if (!request) return Err(request.error());
  return request->session_protocol_version();
}

Result<::momo::MomoMessage, DecodeError> decode_momo_message(ByteView bytes) {
  return decode_as<::momo::MomoMessage>(bytes);
}

Result<::zephon::SensorDataMessage, DecodeError> decode_sensor_data(ByteView bytes) {
  return decode_as<::zephon::SensorDataMessage>(bytes);
}

}  // namespace korva::protobuf_messages
