/*
 * Renders protobuf messages as one-line text for log records. Each `debug_string` overload chains
 * `Record::field` calls over values that are already rendered, and nested messages come back
 * through the same overloads by way of the helpers for optionals, oneof members, lists and maps.
 * Texts taken from a message go through `debug_quoted`, so control characters in them cannot break
 * a log line. Fields are named by hand, so one newly added to a message stays out of the text
 * until it is added here.
 */
#include "protobuf_messages/debug_text.h"

#include <array>
#include <cstdio>

namespace korva::protobuf_messages {
namespace {

// Builds "Name { a: x, b: y }".
class Record {
 public:
  // Starts as the bare name; the first `field` call opens the brace, so a record without fields
  // has none.
  explicit Record(std::string_view name) : out_(name) {}

  // `value` is inserted as it stands: callers quote texts and format numbers first.
  Record& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }

  // Moves the text out, so call it once and last. The closing brace is due only if `field` opened
  // one.
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

std::string some(std::string_view inner) { return "Some(" + std::string(inner) + ")"; }

// Presence comes as a flag because the accessor of an absent submessage returns the default
// instance, which would print like a present but empty message.
template <class M>
std::string optional_message(bool present, const M& message) {
  return present ? some(debug_string(message)) : std::string("None");
}

// For example "Interval" around `TriggerIntervalSec { seconds: 60 }` gives
// `Some(Interval(TriggerIntervalSec { seconds: 60 }))`.
std::string member(std::string_view name, std::string_view inner) {
  return some(std::string(name) + "(" + std::string(inner) + ")");
}

template <class Range, class Show>
std::string list(const Range& items, Show show) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += show(item);
  }
  return out + "]";
}

// Values are rendered as quoted text, keys by `show_key`. libprotobuf leaves the iteration order
// of its maps unspecified, so equal messages may print their entries in different orders.
template <class Map, class ShowKey>
std::string map(const Map& entries, ShowKey show_key) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ", ";
    first = false;
    out += show_key(key);
    out += ": ";
    out += debug_quoted(value);
  }
  return out + "}";
}

std::string quoted_key(const std::string& key) { return debug_quoted(key); }
std::string number_key(std::int32_t key) { return std::to_string(key); }

}  // namespace

// Works byte by byte. Each `continue` belongs to the loop, not the switch: it takes the next byte
// and skips the range checks below.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative, pass as
    // below 0x20 and never equal 0xC2.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    std::array<char, 16> buf{};
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf.data(), buf.size(), "\\u{%x}", c);
      out += buf.data();
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // C1 control characters U+0080..U+009F.
      std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf.data();
      ++i;
    } else {
      // Other bytes, including the parts of longer UTF-8 sequences, are copied unchanged, so
      // readable non-ASCII text stays readable.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string severity_debug(int severity) {
  static constexpr std::array<const char*, 8> kNames = {"Fatal",   "Alert",  "Critical", "Error",
                                                        "Warning", "Notice", "Info",     "Debug"};
  // Both bounds are tested before indexing, because a proto3 enum field can hold numbers that its
  // definition does not name.
  if (severity >= 0 && severity < static_cast<int>(kNames.size())) return kNames[severity];
  return std::to_string(severity);
}

std::string debug_string(const ::zephon::Component& m) {
  return Record("Component").field("type", debug_quoted(m.type())).field("id", debug_quoted(m.id())).done();
}

// Recurses into `steps`, so the text nests as deep as the message does.
std::string debug_string(const ::zephon::Step& m) {
  return Record("Step")
      .field("component", optional_message(m.has_component(), m.component()))
      .field("steps", list(m.steps(), [](const ::zephon::Step& s) { return debug_string(s); }))
      .done();
}

std::string debug_string(const ::zephon::TriggerInterval& m) {
  return Record("TriggerInterval").field("milliseconds", std::to_string(m.milliseconds())).done();
}

std::string debug_string(const ::zephon::TriggerIntervalSec& m) {
  return Record("TriggerIntervalSec").field("seconds", std::to_string(m.seconds())).done();
}

std::string debug_string(const ::zephon::TriggerAt& m) {
  return Record("TriggerAt")
      .field("offset", list(m.offset(), [](std::uint32_t v) { return std::to_string(v); }))
      .done();
}

std::string debug_string(const ::zephon::TriggerSingleShot&) { return "TriggerSingleShot"; }
std::string debug_string(const ::zephon::TriggerAsync&) { return "TriggerAsync"; }
std::string debug_string(const ::zephon::DeleteJobRequest&) { return "DeleteJobRequest"; }
std::string debug_string(const ::zephon::TriggerJobRequest&) { return "TriggerJobRequest"; }

std::string debug_string(const ::zephon::CreateJobRequest& m) {
  using R = ::zephon::CreateJobRequest;
  // Stays `None` when no member of the oneof is set.
  std::string trigger = "None";
  switch (m.trigger_case()) {
    case R::kInterval:
      trigger = member("Interval", debug_string(m.interval()));
      break;
    case R::kSingleShot:
      trigger = member("SingleShot", debug_string(m.singleshot()));
      break;
    case R::kAsync:
      trigger = member("Async", debug_string(m.async()));
      break;
    case R::TRIGGER_NOT_SET:
      break;
  }
  return Record("CreateJobRequest")
      .field("sources", list(m.sources(), [](const ::zephon::Component& c) { return debug_string(c); }))
      .field("steps", list(m.steps(), [](const ::zephon::Step& s) { return debug_string(s); }))
      .field("trigger", trigger)
      .done();
}

std::string debug_string(const ::zephon::CreateJobRequestV5& m) {
  using R = ::zephon::CreateJobRequestV5;
  std::string trigger = "None";
  switch (m.trigger_case()) {
    case R::kInterval:
      trigger = member("Interval", debug_string(m.interval()));
      break;
    case R::kSingleShot:
      trigger = member("SingleShot", debug_string(m.singleshot()));
      break;
    case R::kAt:
      trigger = member("At", debug_string(m.at()));
      break;
    case R::TRIGGER_NOT_SET:
      break;
  }
  return Record("CreateJobRequestV5")
      .field("data", optional_message(m.has_data(), m.data()))
      .field("trigger", trigger)
      .done();
}

// The channel keys are integers and print without quotes, as in `{3: "name"}`, unlike the quoted
// setting keys.
std::string debug_string(const ::zephon::SensorDataMessage& m) {
  return Record("SensorDataMessage")
      .field("settings", map(m.settings(), quoted_key))
      .field("channels", map(m.channels(), number_key))
      .field("name", debug_quoted(m.name()))
      .done();
}

std::string debug_string(const ::momo::LogEntry& m) {
  return Record("LogEntry")
      .field("severity", severity_debug(m.severity()))
      .field("message", debug_quoted(m.message()))
      .done();
}

std::string debug_string(const ::momo::RuntimeLogMessage& m) {
  return Record("RuntimeLogMessage").field("log", optional_message(m.has_log(), m.log())).done();
}

std::string debug_string(const ::momo::SensorLogMessage& m) {
  return Record("SensorLogMessage")
      .field("log", optional_message(m.has_log(), m.log()))
      .field("sensor_id", std::to_string(m.sensor_id()))
      .done();
}

std::string debug_string(const ::momo::LogMessage& m) {
  std::string context = "None";
  switch (m.context_case()) {
    case ::momo::LogMessage::kRuntime:
      context = member("Runtime", debug_string(m.runtime()));
      break;
    case ::momo::LogMessage::kSensor:
      context = member("Sensor", debug_string(m.sensor()));
      break;
    case ::momo::LogMessage::CONTEXT_NOT_SET:
      break;
  }
  return Record("LogMessage").field("context", context).done();
}

}  // namespace korva::protobuf_messages
