// The result payload is encoded once per result, so its messages have encoders of their own instead of the
// descriptor walk; they give the same bytes (the tests and the fuzzers compare the two). The maps that the
// probe never fills (extras, tables) still go through the walk.

#include <bit>

#include "protobuf_messages/encode.h"
#include "protobuf_messages/encode_passes.h"

namespace korva::protobuf_messages {
namespace {

template <class Pass>
void int32_field(Pass& out, std::uint32_t tag, std::int32_t v) {
  // The value is widened with its sign, so 5 takes one varint byte and -1 takes ten.
  if (v != 0) out.varint(tag, sign_extended(v));
}
template <class Pass>
void uint64_field(Pass& out, std::uint32_t tag, std::uint64_t v) {
  if (v != 0) out.varint(tag, v);
}
template <class Pass>
void bool_field(Pass& out, std::uint32_t tag, bool v) {
  if (v) out.varint(tag, 1);
}
template <class Pass>
void text_field(Pass& out, std::uint32_t tag, const std::string& v) {
  if (!v.empty()) out.delimited(tag, v);
}
template <class Pass>
void double_field(Pass& out, std::uint32_t tag, double v) {
  if (v != 0.0) out.fixed64(tag, std::bit_cast<std::uint64_t>(v));
}

// The oneof cases call the pass directly, not the helpers above, because those drop zeros and a
// chosen member has to stay distinguishable from none. Id 7 with a signed 0 gives 08 07 18 00;
// with no kind set it gives 08 07.
template <class Pass>
void emit(Pass& out, const ::momo::ChannelInfo& m) {
  int32_field(out, 1, m.id());
  switch (m.kind_case()) {
    case ::momo::ChannelInfo::kIntegerSigned:
      // A plain two's complement cast, not zigzag, so a negative reading takes ten varint bytes.
      out.varint(3, static_cast<std::uint64_t>(m.integersigned()));
      break;
    case ::momo::ChannelInfo::kIntegerUnsigned:
      out.varint(4, m.integerunsigned());
      break;
    case ::momo::ChannelInfo::kFloatingpoint:
      out.fixed64(5, std::bit_cast<std::uint64_t>(m.floatingpoint()));
      break;
    case ::momo::ChannelInfo::KIND_NOT_SET:
      break;
  }
}

template <class Pass>
void emit(Pass& out, const ::momo::SensorResultMessage& m) {
  int32_field(out, 1, m.response());
  int32_field(out, 2, m.sensor_id());
  text_field(out, 3, m.message());
  int32_field(out, 4, m.error_code());
  // The lambda has to write to its own parameter, not to the outer pass: when the recorded sizes
  // run out, WritePass runs the same body in a fresh SizePass, and using the outer pass there
  // would write output while measuring.
  for (const auto& channel : m.channel()) out.nested(5, false, [&](auto& body) { emit(body, channel); });
  bool_field(out, 6, m.change_notification());
  uint64_field(out, 7, static_cast<std::uint64_t>(m.timestamp()));
}

template <class Pass>
void emit(Pass& out, const ::momo::MetaResultEntry& m) {
  // Recorded sizes are matched by position, so both passes have to meet the entries in the same
  // order; that holds as long as the map is not modified between them. An entry with empty key and
  // value is still written, as 0A 00.
  for (const auto& entry : m.meta_data()) {
    out.nested(1, false, [&](auto& body) {
      text_field(body, 1, entry.first);
      text_field(body, 2, entry.second);
    });
  }
  text_field(out, 2, m.meta_sensor_name());
}

template <class Pass>
void emit(Pass& out, const ::momo::MetaResultMessage& m) {
  int32_field(out, 1, m.response());
  uint64_field(out, 2, m.request_id());
  int32_field(out, 3, m.sensor_id());
  text_field(out, 4, m.message());
  for (const auto& entry : m.entries()) out.nested(5, false, [&](auto& body) { emit(body, entry); });
}

template <class Pass>
void emit(Pass& out, const ::momo::CheckResultMessage& m) {
  int32_field(out, 2, m.check_id());
  bool_field(out, 3, m.success());
}

template <class Pass>
void emit(Pass& out, const ::momo::PersistentDataMessage& m) {
  int32_field(out, 1, m.sensor_id());
  text_field(out, 2, m.key());
  text_field(out, 3, m.value());
}

template <class Pass>
void emit(Pass& out, const ::momo::MetaProgressMessage& m) {
  uint64_field(out, 1, m.request_id());
  int32_field(out, 2, m.sensor_id());
  int32_field(out, 3, m.percent());
  text_field(out, 4, m.message());
}

template <class Pass>
void emit(Pass& out, const ::momo::Unit& m) {
  int32_field(out, 1, m.kind());
  text_field(out, 2, m.custom_unit());
  int32_field(out, 3, m.speed_size());
  int32_field(out, 4, m.speed_time());
  int32_field(out, 5, m.volume_size());
}

template <class Pass>
void emit(Pass& out, const ::momo::NewChannelMessage& m) {
  int32_field(out, 1, m.sensor_id());
  int32_field(out, 2, m.channel_id());
  text_field(out, 3, m.name());
  text_field(out, 4, m.display());
  int32_field(out, 5, m.value_mode());
  // Presence decides here, not content: a unit that is set but has only defaults is written as 32
  // 00.
  if (m.has_unit_info()) out.nested(6, false, [&](auto& body) { emit(body, m.unit_info()); });
  bool_field(out, 7, m.addable());
  bool_field(out, 8, m.show_in_chart());
  bool_field(out, 9, m.show_in_table());
  int32_field(out, 10, m.decimal_mode());
  int32_field(out, 11, m.decimal_digits());
  bool_field(out, 12, m.alert_limits());
  text_field(out, 13, m.limit_min_warning());
  text_field(out, 14, m.limit_max_warning());
  text_field(out, 15, m.limit_min_error());
  // From tag 16 on the field key takes two bytes, here 82 01; the size pass accounts for this
  // through key_len.
  text_field(out, 16, m.limit_max_error());
  text_field(out, 17, m.limit_error_msg());
  text_field(out, 18, m.limit_warning_msg());
  text_field(out, 19, m.value_lookup_name());
  double_field(out, 20, m.factor());
  bool_field(out, 22, m.value_lookup_is_external());
}

template <class Pass>
void emit(Pass& out, const ::zephon::NewChannelList& m) {
  // The check saves the descriptor lookup in the usual empty case. The walk runs in the same pass,
  // so the sizes of its nested bodies fall in line with those of the channels that follow.
  if (!m.tables().empty()) {
    walk_field(m, ::zephon::NewChannelList::descriptor()->FindFieldByNumber(1), out);
  }
  for (const auto& channel : m.channels()) out.nested(2, false, [&](auto& body) { emit(body, channel); });
}

// The emit overloads sit in an unnamed namespace, where argument-dependent lookup does not find
// them, so the overload for a nested message has to be declared above the template that calls it.
template <class Pass, class M>
void member(Pass& out, std::uint32_t tag, const M& m) {
  out.nested(tag, false, [&](auto& body) { emit(body, m); });
}

template <class Pass>
void emit(Pass& out, const ::zephon::JobDataMessage& m) {
  using J = ::zephon::JobDataMessage;
  text_field(out, 1, m.time());
  if (!m.extras().empty()) walk_field(m, J::descriptor()->FindFieldByNumber(2), out);
  switch (m.result_case()) {
    case J::kSensorResult:
      member(out, 3, m.sensor_result());
      break;
    case J::kMetaResult:
      member(out, 4, m.meta_result());
      break;
    case J::kCheckResult:
      member(out, 5, m.check_result());
      break;
    case J::kPersistentData:
      member(out, 7, m.persistent_data());
      break;
    case J::kMetaProgress:
      member(out, 8, m.meta_progress());
      break;
    case J::RESULT_NOT_SET:
      break;
  }
  // Tag 6 may therefore follow 7 or 8. Parsers accept fields in any order, but moving this line up
  // would make the bytes differ from those of the descriptor walk.
  if (m.has_new_channels()) member(out, 6, m.new_channels());
}

}  // namespace

Bytes encode_job_data(const ::zephon::JobDataMessage& message) {
  // The lambda runs twice, so the message must not change during the call. A nested body takes its
  // slot on entry, before its children: a sensor result with three channels and nothing else
  // nested uses slot 0 for the result and 1 to 3 for the channels.
  return encode_with([&](auto& pass) { emit(pass, message); });
}

}  // namespace korva::protobuf_messages
