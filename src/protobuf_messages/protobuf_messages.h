#pragma once

// Everything of the protocol messages in one include. The generated messages live in ::zephon (the core's
// requests, the probe's replies, heartbeat, result payloads and batches) and ::momo (what modules hand to the
// probe); generated accessors are the lowercased field names (MomoMessage::sensorresult(), kind_case() ==
// MomoMessage::kSensorResult).
//
//   decode.h            decoders of job requests, the probe information request and the module envelope
//   decode_error.h      the one decode error: description and (message, field) context
//   encode.h            encoders of replies, heartbeat, result payloads and packed batches
//   packed_element.h    the publishers' queue element {job_id, payload}
//   instance_request.h  the request bytes handed to the module functions
//   debug_text.h        debug text forms for log records (secrets never shown)
//   sensor_data_yaml.h  the YAML form of SensorDataMessage
//   result_time.h       the RFC 3339 time text of a sensor result payload
//   defaults.h          sensor_data_default, momo_map_message_default

#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/decode.h"
#include "protobuf_messages/defaults.h"
#include "protobuf_messages/encode.h"
#include "protobuf_messages/instance_request.h"
#include "protobuf_messages/result_time.h"
#include "protobuf_messages/sensor_data_yaml.h"
