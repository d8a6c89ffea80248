/*
 * Turns a module's log record into one line of text plus structured fields and hands it to the
 * logging macros. forward_module_log settles the module text, picks the record's context and
 * passes the inner entry to log_runtime or log_sensor. Both take the severity word from
 * severity_name and build their text with line, but just the runtime path lets the severity choose
 * the level. No state is kept between records.
 */
#include "korvaprobe/callback/momo_logging.h"

#include <array>
#include <string>

namespace korva::korvaprobe::callback {
namespace {

constexpr const char* kTarget = "korvaprobe::callback::momo_logging";

// Indexed by the severity number, so the order is part of the mapping: entry 4 is "WARN".
constexpr std::array<std::string_view, 8> kSeverityNames = {"FATAL", "ALERT",  "CRITICAL", "ERROR",
                                                            "WARN",  "NOTICE", "INFO",     "DEBUG"};

bool known(std::int32_t severity) { return severity >= 0 && severity < std::int32_t{kSeverityNames.size()}; }

std::string line(std::string_view origin, std::string_view severity, std::string_view text) {
  std::string out;
  // The 3 covers the separators, one space and ": ".
  out.reserve(origin.size() + severity.size() + text.size() + 3);
  out.append(origin).append(" ").append(severity).append(": ").append(text);
  return out;
}

void log_runtime(std::string_view module, const ::momo::LogEntry& entry) {
  const std::string_view severity = severity_name(entry.severity());
  KORVA_EVENT(runtime_level(entry.severity()), kTarget,
              line(std::string(module) + "/runtime", severity, entry.message()), {"momo_module", module},
              {"momo_severity", severity}, {"momo_context", "runtime"});
}

void log_sensor(std::string_view module, std::uint32_t sensor_id, const ::momo::LogEntry& entry) {
  const std::string_view severity = severity_name(entry.severity());
  KORVA_INFO(kTarget,
             line(std::string(module) + "/" + std::string(module) + "/" + std::to_string(sensor_id), severity,
                  entry.message()),
             {"momo_sensor_id", sensor_id}, {"momo_sensor_name", module}, {"momo_module", module},
             {"momo_severity", severity}, {"momo_context", "sensor"});
}

}  // namespace

std::string_view severity_name(std::int32_t severity) {
  return known(severity) ? kSeverityNames[static_cast<std::size_t>(severity)] : kSeverityNames[0];
}

qel_logger::Level runtime_level(std::int32_t severity) {
  using qel_logger::Level;
  // The known test matters for 8 and above, which would otherwise end up at Info; negative values
  // already satisfy the second test.
  if (!known(severity) || severity <= 3) return Level::Error;
  if (severity == 4) return Level::Warn;
  if (severity == 7) return Level::Debug;
  return Level::Info;
}

void forward_module_log(std::optional<std::string_view> module_key, const ::momo::LogMessage& record) {
  const std::string_view module = module_key.value_or(kUnknownModule);
  switch (record.context_case()) {
    case ::momo::LogMessage::kRuntime:
      // Reading an unset protobuf submessage gives a default entry, so without this test a line
      // with no text would be logged.
      if (record.runtime().has_log()) log_runtime(module, record.runtime().log());
      return;
    case ::momo::LogMessage::kSensor:
      if (record.sensor().has_log()) log_sensor(module, record.sensor().sensor_id(), record.sensor().log());
      return;
    case ::momo::LogMessage::CONTEXT_NOT_SET:
      return;
  }
}

}  // namespace korva::korvaprobe::callback
