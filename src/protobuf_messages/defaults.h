#pragma once

#include "zephon.pb.h"

namespace korva::protobuf_messages {

// Four empty maps and an empty name: where the YAML reader and the decoders start.
inline ::zephon::SensorDataMessage sensor_data_default() { return {}; }

// A JobDataMessage with every field at its default (empty time and extras, no result, no new_channels), from
// which every producer of a result payload starts.
inline ::zephon::JobDataMessage momo_map_message_default() { return {}; }

}  // namespace korva::protobuf_messages
