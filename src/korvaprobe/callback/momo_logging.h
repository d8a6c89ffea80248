#pragma once

// Module log records written to the probe's own log. One record gives at most one event, target
// korvaprobe::callback::momo_logging, with the module, the module's severity and the origin as fields:
//
//   runtime record:  "<module>/runtime <SEVERITY>: <text>"  at the severity's level
//   sensor record:   "<module>/<module>/<sensor id> <SEVERITY>: <text>"  always at INFO
//
// The module text is the module key, or "unknown" without one. Safe on any thread; never throws.

#include <cstdint>
#include <optional>
#include <string_view>

#include "momo.pb.h"
#include "qel_logger/event.h"

namespace korva::korvaprobe::callback {

inline constexpr std::string_view kUnknownModule = "unknown";

// "FATAL", "ALERT", "CRITICAL", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG" for 0..7; "FATAL" for any other.
std::string_view severity_name(std::int32_t severity);
// The level of a runtime line: ERROR for 0..3 and unknown values, WARN for 4, INFO for 5 and 6, DEBUG for 7.
qel_logger::Level runtime_level(std::int32_t severity);

// Writes the record; a record without context or without entry writes nothing.
void forward_module_log(std::optional<std::string_view> module_key, const ::momo::LogMessage& record);

}  // namespace korva::korvaprobe::callback
