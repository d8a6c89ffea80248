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

template <class M>
Result<M, DecodeError> decode_as(ByteView bytes) {
  M message;
  auto done = decode_into(message, bytes);
  if (!done) return Err(done.error());
  return message;
}

}  // namespace

Result<void, DecodeError> decode_into(google::protobuf::Message& message, ByteView bytes) {
  silence_libprotobuf();
  message.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Err(DecodeError{"message too large", {}});
  auto checked = check_wire(message.GetDescriptor(), bytes);
  if (!checked) return Err(checked.error());
  // The check accepts only what libprotobuf parses; a refusal here would be a disagreement between the two.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    message.Clear();
    return Err(DecodeError{"message refused by the protobuf library", {}});
  }
  // Nothing to discard when the check skipped no field; the reflective walk is the costliest part otherwise.
  if (checked->has_unknown_fields) message.DiscardUnknownFields();
  return {};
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
