#pragma once

// Encoders of everything the probe sends. Each takes the message by reference and returns a newly made buffer
// of exactly the encoded size (one allocation), without length prefix or framing; none can fail.
//
// The encoding, for every message:
// - fields in declaration order (ascending tags, except JobDataMessage: its result variant comes before
//   new_channels);
// - a singular scalar only when it differs from its default (a double when it does not compare equal to 0.0,
//   so -0.0 is left out and NaN is written); int32 and enumerations as the varint of their sign extension;
// - a present message field always, also when empty; the chosen member of a oneof always;
// - repeated numbers packed; every element of a repeated text or message;
// - each map entry with its key unless default and its value unless default (for a message value: unless it
//   encodes to nothing); entries in the map's iteration order, which is not defined.

#include <google/protobuf/message.h>

#include <cstddef>
#include <span>

#include "momo.pb.h"
#include "protobuf_messages/bytes.h"
#include "protobuf_messages/packed_element.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {

// Any message of the packages zephon and momo, by the rules above.
Bytes encode_message(const google::protobuf::Message& message);
std::size_t encoded_len(const google::protobuf::Message& message);

// Replies to the core and the heartbeat.
Bytes encode_probe_info_reply(const ::zephon::ProbeInfoReply& reply);
Bytes encode_heartbeat(const ::zephon::Heartbeat& heartbeat);
Bytes encode_modules_reply(const ::zephon::ModulesReply& reply);
Bytes encode_module_information(const ::zephon::ModuleInformationReply& reply);
Bytes encode_create_job_reply(const ::zephon::CreateJobReply& reply);
Bytes encode_delete_job_reply(const ::zephon::DeleteJobReply& reply);
Bytes encode_trigger_job_reply(const ::zephon::TriggerJobReply& reply);

// The payload of one result.
Bytes encode_job_data(const ::zephon::JobDataMessage& message);
// The same encoder under the name the momo source uses for its failure payloads.
inline Bytes encode_momo_source_message(const ::zephon::JobDataMessage& message) {
  return encode_job_data(message);
}

// A batch as published: entry by entry, 0x0A, the entry's length, then the job id (left out when 0) and the
// payload (left out when empty).
Bytes encode_packed_batch(const ::zephon::PackedBatch& batch);
// The same bytes straight from queued elements: one allocation, each payload copied once, into the output.
Bytes encode_packed_batch(std::span<const PackedElement> elements);
std::size_t encoded_len_packed_batch(std::span<const PackedElement> elements);

}  // namespace korva::protobuf_messages
