/*
 * Checks how a module's log record becomes one line of the host's log. The record's context picks
 * the shape: a runtime record takes its level from the severity, while a sensor record is written
 * at Info and carries its sensor id. The module key passed beside the record fills the module's
 * places in text and fields. Each expectation counts events, so a fresh CapturedLog must exist
 * before the calls it judges.
 */
#include "korvaprobe/callback/momo_logging.h"

#include <gtest/gtest.h>

#include "result_path_support.h"

namespace korva::korvaprobe::callback {
namespace {

using qel_logger::Level;
using testing::CapturedLog;

constexpr const char* kTarget = "korvaprobe::callback::momo_logging";

::momo::LogMessage runtime_record(std::int32_t severity, const std::string& text) {
  ::momo::LogMessage record;
  // The cast lets the tests store numbers outside the named severities, such as 8 and -1.
  record.mutable_runtime()->mutable_log()->set_severity(static_cast<::momo::Severity>(severity));
  record.mutable_runtime()->mutable_log()->set_message(text);
  return record;
}

::momo::LogMessage sensor_record(std::int32_t severity, std::uint32_t sensor_id, const std::string& text) {
  ::momo::LogMessage record;
  record.mutable_sensor()->set_sensor_id(sensor_id);
  record.mutable_sensor()->mutable_log()->set_severity(static_cast<::momo::Severity>(severity));
  record.mutable_sensor()->mutable_log()->set_message(text);
  return record;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RuntimeCase {
  std::int32_t severity;
  Level level;
  const char* name;
};

TEST(ModuleLog, RuntimeLinesTakeTheLevelOfTheirSeverity) {
  // Severities 0 to 3 share the Error level, so only the name tells them apart. Numbers outside 0
  // to 7 fall back to FATAL at Error, the same as 0.
  const RuntimeCase cases[] = {{0, Level::Error, "FATAL"},    {1, Level::Error, "ALERT"},
                               {2, Level::Error, "CRITICAL"}, {3, Level::Error, "ERROR"},
                               {4, Level::Warn, "WARN"},      {5, Level::Info, "NOTICE"},
                               {6, Level::Info, "INFO"},      {7, Level::Debug, "DEBUG"},
                               {8, Level::Error, "FATAL"},    {-1, Level::Error, "FATAL"}};
  for (const auto& c : cases) {
    CapturedLog log;
    forward_module_log("acme.snmp", runtime_record(c.severity, "retrying"));
    const auto events = log.events_of(kTarget);
    ASSERT_EQ(events.size(), 1u) << c.severity;
    EXPECT_EQ(events[0].level, c.level) << c.severity;
    EXPECT_EQ(events[0].message, std::string("acme.snmp/runtime ") + c.name + ": retrying");
    // Compares a vector of pairs, so the order of the fields counts as well as their values.
    EXPECT_EQ(events[0].fields,
              (Fields{{"momo_module", "acme.snmp"}, {"momo_severity", c.name}, {"momo_context", "runtime"}}));
  }
}

TEST(ModuleLog, SensorLinesAreInfoWhateverTheSeverity) {
  for (std::int32_t severity : {0, 3, 7, 42}) {
    CapturedLog log;
    forward_module_log("acme.snmp", sensor_record(severity, 2041, "timeout"));
    const auto events = log.events_of(kTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Info);
    // The expected name comes from severity_name itself, so this test pins level and layout, not
    // the names. Severity 3 gives "acme.snmp/acme.snmp/2041 ERROR: timeout" at Info, where a
    // runtime record of 3 is logged at Error.
    const std::string name(severity_name(severity));
    EXPECT_EQ(events[0].message, "acme.snmp/acme.snmp/2041 " + name + ": timeout");
    EXPECT_EQ(events[0].fields, (Fields{{"momo_sensor_id", "2041"},
                                        {"momo_sensor_name", "acme.snmp"},
                                        {"momo_module", "acme.snmp"},
                                        {"momo_severity", name},
                                        {"momo_context", "sensor"}}));
  }
}

TEST(ModuleLog, WithoutKeyTheModuleIsUnknownInEveryPlace) {
  CapturedLog log;
  // Sensor id 0 is printed as 0, not treated as missing.
  forward_module_log(std::nullopt, sensor_record(2, 0, "Invalid MIM received"));
  forward_module_log(std::nullopt, runtime_record(6, "up"));
  const auto events = log.events_of(kTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "unknown/unknown/0 CRITICAL: Invalid MIM received");
  EXPECT_EQ(events[0].field("momo_sensor_name"), "unknown");
  EXPECT_EQ(events[0].field("momo_module"), "unknown");
  EXPECT_EQ(events[1].message, "unknown/runtime INFO: up");
}

TEST(ModuleLog, RecordsWithoutContextOrEntryWriteNothing) {
  CapturedLog log;
  forward_module_log("acme.snmp", ::momo::LogMessage{});
  ::momo::LogMessage runtime_without_entry;
  // Calling the mutable accessor is enough to select the runtime context; its log entry stays
  // unset.
  runtime_without_entry.mutable_runtime();
  forward_module_log("acme.snmp", runtime_without_entry);
  ::momo::LogMessage sensor_without_entry;
  sensor_without_entry.mutable_sensor()->set_sensor_id(5);
  forward_module_log("acme.snmp", sensor_without_entry);
  // Looks at the events of every target, not just kTarget, so a substitute line logged elsewhere
  // would fail too.
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace korva::korvaprobe::callback
