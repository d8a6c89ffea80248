/*
 * Turns a SensorDataMessage into protobuf bytes by adding up the exact size first and then writing
 * into a buffer of that size. One template measures a map and another writes it; overloads on the
 * key type choose between text and int32 handling. The two steps share nothing but the message, so
 * each length function has to leave out exactly what its writing counterpart leaves out.
 */
#include "protobuf_messages/instance_request.h"

namespace korva::protobuf_messages {
namespace {

constexpr std::uint32_t kKey = 1;
constexpr std::uint32_t kValue = 2;

std::size_t key_part_len(const std::string& key) { return encoded_len_string_field(kKey, key); }
std::size_t key_part_len(std::int32_t key) {
  // Sign extension makes a negative key a ten-byte varint: key -1 takes 11 bytes with its one-byte
  // field key.
  return key == 0 ? 0 : key_len(kKey) + varint_len(sign_extended(key));
}

void write_key_part(const std::string& key, ByteWriter& out) { encode_string_field(kKey, key, out); }
void write_key_part(std::int32_t key, ByteWriter& out) {
  if (key == 0) return;
  out.key(kKey, WireType::Varint);
  out.varint(sign_extended(key));
}

template <class K>
std::size_t entry_len(const K& key, const std::string& value) {
  return key_part_len(key) + encoded_len_string_field(kValue, value);
}

template <class Map>
std::size_t map_len(std::uint32_t tag, const Map& map) {
  std::size_t total = 0;
  // No entry is skipped: key 0 with empty text has length 0 but still costs the field key and one
  // length byte.
  for (const auto& [key, value] : map) total += delimited_len(tag, entry_len(key, value));
  return total;
}

template <class Map>
void write_map(std::uint32_t tag, const Map& map, ByteWriter& out) {
  for (const auto& [key, value] : map) {
    out.key(tag, WireType::LengthDelimited);
    // The length precedes the body on the wire, so the entry is measured again here instead of
    // being kept from the size step.
    out.varint(entry_len(key, value));
    write_key_part(key, out);
    encode_string_field(kValue, value, out);
  }
}

}  // namespace

std::size_t encoded_len_string_map(std::uint32_t tag, const ChannelMap& map) { return map_len(tag, map); }
void encode_string_map_entries(std::uint32_t tag, const ChannelMap& map, ByteWriter& out) {
  write_map(tag, map, out);
}
std::size_t encoded_len_string_map_2(std::uint32_t tag, const StringMap& map) { return map_len(tag, map); }
void encode_string_map_entries_2(std::uint32_t tag, const StringMap& map, ByteWriter& out) {
  write_map(tag, map, out);
}

std::size_t encoded_len_string_field(std::uint32_t tag, std::string_view text) {
  return text.empty() ? 0 : delimited_len(tag, text.size());
}

void encode_string_field(std::uint32_t tag, std::string_view text, ByteWriter& out) {
  if (!text.empty()) out.delimited(tag, text);
}

Bytes encode_instance_request(const ::zephon::SensorDataMessage& data) {
  using M = ::zephon::SensorDataMessage;
  // The writer below gets only a start pointer, so a field that is written but not counted in this
  // sum would run past the buffer.
  const std::size_t size = encoded_len_string_map_2(M::kSettingsFieldNumber, data.settings()) +
                           encoded_len_string_map_2(M::kPersistentFieldNumber, data.persistent()) +
                           encoded_len_string_map(M::kChannelsFieldNumber, data.channels()) +
                           encoded_len_string_map_2(M::kPasswordsFieldNumber, data.passwords()) +
                           encoded_len_string_field(M::kNameFieldNumber, data.name());
  Bytes out(size);
  ByteWriter w(out.data());
  encode_string_map_entries_2(M::kSettingsFieldNumber, data.settings(), w);
  encode_string_map_entries_2(M::kPersistentFieldNumber, data.persistent(), w);
  encode_string_map_entries(M::kChannelsFieldNumber, data.channels(), w);
  encode_string_map_entries_2(M::kPasswordsFieldNumber, data.passwords(), w);
  encode_string_field(M::kNameFieldNumber, data.name(), w);
  return out;
}

}  // namespace korva::protobuf_messages
