#pragma once

// The request handed to the module functions CreateSensorInstance, ExecuteMetaScan and ExecuteCheck: the
// job's SensorDataMessage, encoded field by field in tag order (settings, persistent, channels, passwords,
// name).

#include <google/protobuf/map.h>

#include <cstdint>
#include <string_view>

#include "protobuf_messages/bytes.h"
#include "protobuf_messages/wire_format.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {

// One allocation of the exact size; an all-empty message gives zero bytes. Map entries come in the maps'
// iteration order, which is not defined.
Bytes encode_instance_request(const ::zephon::SensorDataMessage& data);

// The pieces of that encoding. Each map entry is one length-delimited record under `tag`: the key as field 1
// unless it is the default (empty text, 0; an int32 key as its sign-extended varint), the value as field 2
// unless empty; the record is written also when both are left out.
using StringMap = google::protobuf::Map<std::string, std::string>;
using ChannelMap = google::protobuf::Map<std::int32_t, std::string>;

std::size_t encoded_len_string_map(std::uint32_t tag, const ChannelMap& map);
void encode_string_map_entries(std::uint32_t tag, const ChannelMap& map, ByteWriter& out);
std::size_t encoded_len_string_map_2(std::uint32_t tag, const StringMap& map);
void encode_string_map_entries_2(std::uint32_t tag, const StringMap& map, ByteWriter& out);
// A text field, written only when not empty.
std::size_t encoded_len_string_field(std::uint32_t tag, std::string_view text);
void encode_string_field(std::uint32_t tag, std::string_view text, ByteWriter& out);

}  // namespace korva::protobuf_messages
