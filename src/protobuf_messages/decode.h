#pragma once

// Decoders of everything the probe receives: the core's job requests and probe information request, and the
// module envelope. Each reads the whole payload as one message body and gives either the complete message or
// a DecodeError, never a partly filled message. Fields the message does not define are skipped and dropped.

#include <cstdint>

#include "base/result.h"
#include "momo.pb.h"
#include "protobuf_messages/bytes.h"
#include "protobuf_messages/decode_error.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {

// Create request of session protocol versions 3 and 4 (the first source's `config` holds the job's
// SensorDataMessage as YAML text, see sensor_data_yaml.h).
Result<::zephon::CreateJobRequest, DecodeError> decode_create_job_request(ByteView payload);
// Create request of session protocol version 5.
Result<::zephon::CreateJobRequestV5, DecodeError> decode_create_job_request_v5(ByteView payload);
// Delete, trigger and delete-all-jobs requests: messages without fields. Succeeds for any well-formed body.
Result<void, DecodeError> decode_empty_job_request(ByteView payload);
// Probe information request: gives its `session_protocol_version` (0 when absent).
Result<std::uint32_t, DecodeError> decode_probe_info_request(ByteView payload);

// The module envelope, as passed to the module callback. An empty input gives an envelope without kind.
Result<::momo::MomoMessage, DecodeError> decode_momo_message(ByteView bytes);
// The same decoder under the name the module loader uses for a module's module information.
inline Result<::momo::MomoMessage, DecodeError> decode_momo_message_momo(ByteView bytes) {
  return decode_momo_message(bytes);
}

// A SensorDataMessage on its own (the body of an instance request).
Result<::zephon::SensorDataMessage, DecodeError> decode_sensor_data(ByteView bytes);

// The rules above for any message of the packages zephon and momo: `message` is cleared and, on success,
// holds the decoded body; on failure it is left cleared.
Result<void, DecodeError> decode_into(google::protobuf::Message& message, ByteView bytes);

// Full type names of the four job request messages, as written into log fields.
inline constexpr const char* kCreateJobRequestTypeName =
    "protobuf_messages::autogen::zephon::CreateJobRequest";
inline constexpr const char* kCreateJobRequestV5TypeName =
    "protobuf_messages::autogen::zephon::CreateJobRequestV5";
inline constexpr const char* kDeleteJobRequestTypeName =
    "protobuf_messages::autogen::zephon::DeleteJobRequest";
inline constexpr const char* kTriggerJobRequestTypeName =
    "protobuf_messages::autogen::zephon::TriggerJobRequest";

}  // namespace korva::protobuf_messages
