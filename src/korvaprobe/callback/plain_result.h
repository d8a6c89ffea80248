#pragma once

// The quick way of a module result through the callback: the four plain result kinds (sensor result, check
// result, persistent data, meta-scan progress) read straight from the module's bytes into views, and their
// JobDataMessage payload written straight from the views into one buffer of its exact size. No message tree
// is built and nothing but the payload is allocated.
//
//   if (auto result = read_plain_result(bytes)) { ... encode_payload(...) ... }   // else: the full decoder
//
// The reader takes only the form a module's encoder writes: one kind field, every field known and with its
// wire type, texts in UTF-8, varints and lengths that the full decoder reads the same way. It declines
// everything else (unknown or repeated kind fields, other kinds, any fault), and the full decoder then
// decides. Whatever it takes, it reads as the full decoder does (the last value of a repeated scalar wins,
// the last member of a oneof wins, repeated messages in their order), and the payload has the bytes the
// general encoder gives for the decoded message.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>

#include "protobuf_messages/bytes.h"
#include "protobuf_messages/wire_format.h"

namespace korva::korvaprobe::callback {

using protobuf_messages::Bytes;
using protobuf_messages::ByteView;

struct SensorResultView {
  std::int32_t response = 0;
  std::int32_t sensor_id = 0;
  std::string_view message;
  std::int32_t error_code = 0;
  bool change_notification = false;
  std::int64_t timestamp = 0;
  ByteView body;                  // the whole body: its channels are read again when the payload is written
  std::size_t channels_size = 0;  // bytes of all channel fields in the payload
};

struct CheckResultView {
  std::int32_t check_id = 0;
  bool success = false;
};

struct PersistentDataView {
  std::int32_t sensor_id = 0;
  std::string_view key;
  std::string_view value;
};

struct MetaProgressView {
  std::uint32_t request_id = 0;
  std::int32_t sensor_id = 0;
  std::int32_t percent = 0;
  std::string_view message;
};

using PlainResult = std::variant<SensorResultView, CheckResultView, PersistentDataView, MetaProgressView>;

// The plain result the bytes hold, viewing into them; nothing when the full decoder must read them.
std::optional<PlainResult> read_plain_result(ByteView bytes);

// The first byte of every check result: the key of the envelope's check result field.
inline constexpr std::uint8_t kCheckResultKey =
    protobuf_messages::field_key(11, protobuf_messages::WireType::LengthDelimited);

// The same for a check result in its usual form alone, the one a module's encoder writes: the check id and
// then success, each at most once and in one byte. Nothing for any other form, which read_check_result and
// read_plain_result still take. Inline and read straight through, as it is on nearly every call: the first
// byte decides for every other kind.
inline std::optional<CheckResultView> read_usual_check_result(ByteView bytes) {
  using protobuf_messages::field_key;
  using protobuf_messages::WireType;
  constexpr std::uint8_t kCheckId = field_key(2, WireType::Varint);
  constexpr std::uint8_t kSuccess = field_key(3, WireType::Varint);
  const std::size_t size = bytes.size();
  // A body of at most two fields of two bytes, whose length (one byte) covers the rest exactly.
  if (size - 2 > 4 || size % 2 != 0 || bytes[0] != kCheckResultKey || bytes[1] != size - 2)
    return std::nullopt;
  CheckResultView out;
  std::size_t at = 2;
  if (at != size && bytes[at] == kCheckId) {
    if (bytes[at + 1] >= 0x80) return std::nullopt;
    out.check_id = bytes[at + 1];
    at += 2;
  }
  if (at != size && bytes[at] == kSuccess) {
    if (bytes[at + 1] >= 0x80) return std::nullopt;
    out.success = bytes[at + 1] != 0;
    at += 2;
  }
  if (at != size) return std::nullopt;
  return out;
}

// A check result in any form, the usual one included; nothing for every other message.
std::optional<CheckResultView> read_check_result(ByteView bytes);

// The payloads. A sensor result's message is qualified with the module key on the way (every "#:" becomes
// "#:" + key + "."), and its time text and timestamp are the ones the timestamp rule chose.
Bytes encode_payload(const SensorResultView& result, std::optional<std::string_view> key,
                     std::string_view time, std::int64_t timestamp);
Bytes encode_payload(const CheckResultView& result);
Bytes encode_payload(const PersistentDataView& result);
Bytes encode_payload(const MetaProgressView& result);

// The fast lane's payloads written in place: their size, and their bytes into memory of that size. The check
// result's, the most frequent, inline: it is a few bytes on every call.
inline std::size_t check_body_size(const CheckResultView& result) {
  using namespace protobuf_messages;
  const std::size_t id = result.check_id != 0 ? key_len(2) + varint_len(sign_extended(result.check_id)) : 0;
  return id + (result.success ? key_len(3) + 1 : 0);
}
inline std::size_t payload_size(const CheckResultView& result) {
  return protobuf_messages::delimited_len(5, check_body_size(result));
}
inline void write_payload(const CheckResultView& result, std::uint8_t* out) {
  using namespace protobuf_messages;
  ByteWriter w(out);
  w.key(5, WireType::LengthDelimited);
  w.varint(check_body_size(result));
  if (result.check_id != 0) {
    w.key(2, WireType::Varint);
    w.varint(sign_extended(result.check_id));
  }
  if (result.success) {
    w.key(3, WireType::Varint);
    w.varint(1);
  }
}

// The check result's whole PackedBatch entry (its job id is its check id), written in one pass: every length
// in it is below 128, one byte each. The same bytes as the entry of payload_size / write_payload.
class CheckEntry {
 public:
  explicit CheckEntry(const CheckResultView& result)
      : id_(protobuf_messages::sign_extended(result.check_id)),
        id_field_(result.check_id != 0 ? 1 + protobuf_messages::varint_len(id_) : 0),
        success_(result.success) {}
  std::size_t size() const { return 2 + entry_body(); }
  void write(std::uint8_t* out) const {
    using protobuf_messages::field_key;
    using protobuf_messages::WireType;
    *out++ = static_cast<std::uint8_t>(field_key(1, WireType::LengthDelimited));  // the batch's entry
    *out++ = static_cast<std::uint8_t>(entry_body());
    out = put_id(out, field_key(1, WireType::Varint));                            // job id
    *out++ = static_cast<std::uint8_t>(field_key(2, WireType::LengthDelimited));  // payload
    *out++ = static_cast<std::uint8_t>(2 + check_body());
    *out++ =
        static_cast<std::uint8_t>(field_key(5, WireType::LengthDelimited));  // JobDataMessage.check_result
    *out++ = static_cast<std::uint8_t>(check_body());
    out = put_id(out, field_key(2, WireType::Varint));  // check_id
    if (success_) {
      *out++ = static_cast<std::uint8_t>(field_key(3, WireType::Varint));
      *out = 1;
    }
  }

 private:
  std::size_t check_body() const { return id_field_ + (success_ ? 2 : 0); }
  std::size_t entry_body() const { return id_field_ + 2 + 2 + check_body(); }
  std::uint8_t* put_id(std::uint8_t* out, std::uint64_t key) const {
    if (id_field_ == 0) return out;
    *out++ = static_cast<std::uint8_t>(key);
    protobuf_messages::ByteWriter w(out);
    w.varint(id_);
    return w.position();
  }

  std::uint64_t id_;
  std::size_t id_field_;  // bytes of the id's key and varint; 0 for an id of 0, which is left out
  bool success_;
};

// A check result in the two forms a module's encoder writes for a check id of 1 to 127, most calls of all:
// the check id then success as 1 (true), six bytes; the check id alone (a failure), four bytes. Read with one
// or two loads of fixed size and written as an entry with two stores of fixed size. Nothing for every other
// form (success written as false, a check id of 0 or of more than one byte, another order), which
// read_usual_check_result and read_check_result take as before; they read these forms the same way.
struct ShortCheckResult {
  std::uint32_t check_id = 0;  // 1 to 127; 0 for bytes in neither form
  bool success = false;
  explicit operator bool() const { return check_id != 0; }
};

namespace detail {
// The `n` bytes at `p` as a little-endian number, and the reverse: one load or store of fixed size where the
// target is little-endian.
template <std::size_t n>
inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return v;
}
template <std::size_t n>
inline void store_le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
// The bytes of the sequence as one number, the first lowest.
constexpr std::uint64_t le_bytes(std::initializer_list<std::uint64_t> bytes) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (const std::uint64_t b : bytes) {
    v |= b << shift;
    shift += 8;
  }
  return v;
}
}  // namespace detail

inline ShortCheckResult read_short_check_result(ByteView bytes) {
  using protobuf_messages::field_key;
  using protobuf_messages::WireType;
  constexpr std::uint64_t kCheckId = field_key(2, WireType::Varint);
  constexpr std::uint64_t kSuccess = field_key(3, WireType::Varint);
  // The envelope's key, the body's length and the check id's key, which the check id's byte follows.
  constexpr std::uint64_t kHeadMask = 0xFFFFFF;
  constexpr std::uint64_t kSucceeded = detail::le_bytes({kCheckResultKey, 4, kCheckId});
  constexpr std::uint64_t kFailed = detail::le_bytes({kCheckResultKey, 2, kCheckId});
  // A one-byte varint of 1 to 127 (no continuation bit).
  const auto one_to_127 = [](std::uint64_t byte) { return byte - 1 < 0x7F; };
  if (bytes.size() == 6) {
    const std::uint64_t head = detail::load_le<4>(bytes.data());
    const std::uint64_t tail = detail::load_le<2>(bytes.data() + 4);
    if ((head & kHeadMask) != kSucceeded || !one_to_127(head >> 24) ||
        tail != detail::le_bytes({kSuccess, 1}))
      return {};
    return {static_cast<std::uint32_t>(head >> 24), true};
  }
  if (bytes.size() == 4) {
    const std::uint64_t head = detail::load_le<4>(bytes.data());
    if ((head & kHeadMask) != kFailed || !one_to_127(head >> 24)) return {};
    return {static_cast<std::uint32_t>(head >> 24), false};
  }
  return {};
}

// Its PackedBatch entry, the same bytes as CheckEntry's: 12 bytes for a success, 10 for a failure, made in
// two words and written with two stores.
class ShortCheckEntry {
 public:
  explicit ShortCheckEntry(const ShortCheckResult& result)
      : head_(head_of(result)), tail_(tail_of(result)), success_(result.success) {}
  std::size_t size() const { return success_ ? 12 : 10; }
  static std::size_t size_of(const ShortCheckResult& result) { return result.success ? 12 : 10; }
  void write(std::uint8_t* out) const {
    detail::store_le<8>(out, head_);
    if (success_) {
      detail::store_le<4>(out + 8, tail_);
    } else {
      detail::store_le<2>(out + 8, tail_);
    }
  }

 private:
  // Entry key and length, job id (the check id), payload key and length, check result key and length.
  static std::uint64_t head_of(const ShortCheckResult& result) {
    using protobuf_messages::field_key;
    using protobuf_messages::WireType;
    const std::uint64_t body = result.success ? 4 : 2;  // the check id's field and success's
    return detail::le_bytes({field_key(1, WireType::LengthDelimited), 6 + body,
                             field_key(1, WireType::Varint), 0, field_key(2, WireType::LengthDelimited),
                             2 + body, field_key(5, WireType::LengthDelimited), body}) |
           std::uint64_t{result.check_id} << 24;
  }
  // The check id's field, then success's.
  static std::uint32_t tail_of(const ShortCheckResult& result) {
    using protobuf_messages::field_key;
    using protobuf_messages::WireType;
    return static_cast<std::uint32_t>(
        detail::le_bytes({field_key(2, WireType::Varint), 0, field_key(3, WireType::Varint), 1}) |
        result.check_id << 8);
  }

  std::uint64_t head_;
  std::uint32_t tail_;
  bool success_;
};

std::size_t payload_size(const MetaProgressView& result);
void write_payload(const MetaProgressView& result, std::uint8_t* out);

}  // namespace korva::korvaprobe::callback
