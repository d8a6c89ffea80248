#pragma once

// A minimal protobuf writer for the test modules. The modules encode their messages by hand, as a module
// built outside the probe would, and so do not share the probe's generated code (loading a second copy of
// it into the process would clash in libprotobuf's descriptor pool).

#include <cstdint>
#include <string_view>
#include <vector>

namespace korva::test_modules {

class Wire {
 public:
  Wire& varint_field(std::uint32_t field, std::uint64_t value) {
    key(field, 0);
    varint(value);
    return *this;
  }
  // int32 and enumeration values travel as the varint of their 64-bit sign extension.
  Wire& int32_field(std::uint32_t field, std::int32_t value) {
    return varint_field(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
  Wire& bytes_field(std::uint32_t field, std::string_view bytes) {
    key(field, 2);
    varint(bytes.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire& message_field(std::uint32_t field, const Wire& message) {
    return bytes_field(field, {reinterpret_cast<const char*>(message.bytes_.data()), message.bytes_.size()});
  }
  // One entry of a map<string, message>.
  Wire& map_entry(std::uint32_t field, std::string_view key_text, const Wire& value) {
    return message_field(field, Wire().bytes_field(1, key_text).message_field(2, value));
  }
  Wire& map_entry(std::uint32_t field, std::string_view key_text, std::string_view value) {
    return message_field(field, Wire().bytes_field(1, key_text).bytes_field(2, value));
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void key(std::uint32_t field, std::uint32_t wire_type) { varint((field << 3) | wire_type); }
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }

  std::vector<std::uint8_t> bytes_;
};

// Field numbers of the momo messages the test modules send.
namespace field {
inline constexpr std::uint32_t kMetaProgress = 3, kSensorResult = 5, kPersistentData = 6, kLog = 8,
                               kModuleInformation = 9, kMetaResult = 10, kCheckResult = 11;
}  // namespace field

inline Wire runtime_log(std::int32_t severity, std::string_view text) {
  const Wire entry = Wire().int32_field(1, severity).bytes_field(2, text);
  return Wire().message_field(field::kLog, Wire().message_field(1, Wire().message_field(1, entry)));
}

inline Wire sensor_log(std::int32_t severity, std::uint32_t sensor_id, std::string_view text) {
  const Wire entry = Wire().int32_field(1, severity).bytes_field(2, text);
  return Wire().message_field(
      field::kLog, Wire().message_field(2, Wire().message_field(1, entry).varint_field(2, sensor_id)));
}

}  // namespace korva::test_modules
