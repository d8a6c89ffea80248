#pragma once

// Debug text forms for log records, in the record form
//   TypeName { field: value, field: value }
// with absent optional values as None, present ones as Some(...), a oneof member as its name around its
// message, texts in double quotes (backslash before '"' and '\', escapes for control characters), lists in
// brackets and maps as {key: value, ...} in the map's iteration order. Messages without shown fields are
// their bare name. Fields that carry configuration or secrets are never shown: Component.config,
// SensorDataMessage.persistent and SensorDataMessage.passwords.

#include <string>
#include <string_view>

#include "momo.pb.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages {

std::string debug_string(const ::zephon::CreateJobRequest& message);
std::string debug_string(const ::zephon::CreateJobRequestV5& message);
std::string debug_string(const ::zephon::TriggerInterval& message);
std::string debug_string(const ::zephon::TriggerIntervalSec& message);
std::string debug_string(const ::zephon::TriggerAt& message);
std::string debug_string(const ::zephon::TriggerSingleShot& message);
std::string debug_string(const ::zephon::TriggerAsync& message);
std::string debug_string(const ::zephon::DeleteJobRequest& message);
std::string debug_string(const ::zephon::TriggerJobRequest& message);
std::string debug_string(const ::zephon::Step& message);
std::string debug_string(const ::zephon::Component& message);
std::string debug_string(const ::zephon::SensorDataMessage& message);

std::string debug_string(const ::momo::LogMessage& message);
std::string debug_string(const ::momo::RuntimeLogMessage& message);
std::string debug_string(const ::momo::SensorLogMessage& message);
std::string debug_string(const ::momo::LogEntry& message);

// The names other components use for two of these forms.
inline std::string sensor_data_debug(const ::zephon::SensorDataMessage& m) { return debug_string(m); }
inline std::string log_message_debug(const ::momo::LogMessage& m) { return debug_string(m); }

// A text in double quotes with the escapes above.
std::string debug_quoted(std::string_view text);

// "Fatal", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug" for 0..7, else the number.
std::string severity_debug(int severity);

}  // namespace korva::protobuf_messages
