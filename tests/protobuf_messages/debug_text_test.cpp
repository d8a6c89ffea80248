/*
 * Builds messages in memory, renders them as debug text and compares the whole text, so field
 * order, spacing and quoting are all fixed. The notation wraps optional messages in Some(...) or
 * None, and a chosen oneof member is shown as its name around its message. Some fields are left
 * out of the text altogether, and those tests also search it for the value that must not appear.
 * The last test takes its message from the decoder instead of from setters.
 */
#include "protobuf_messages/debug_text.h"

#include <gtest/gtest.h>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/defaults.h"

namespace korva::protobuf_messages {
namespace {

TEST(DebugText, CreateJobRequestHidesTheConfig) {
  ::zephon::CreateJobRequest request;
  auto* source = request.add_sources();
  source->set_type("sensor");
  // This field has no key in the expected text, not even a masked one; "hunter2" is the marker
  // searched for below.
  source->set_config("passwords: {db: hunter2}");
  source->set_id("s\"1\\");
  // The outer step has no component and prints None; the inner one sets only its type, so its id
  // prints as an empty text.
  request.add_steps()->add_steps()->mutable_component()->set_type("t");
  request.mutable_interval()->set_milliseconds(60000);
  const std::string text = debug_string(request);
  EXPECT_EQ(
      text,
      "CreateJobRequest { sources: [Component { type: \"sensor\", id: \"s\\\"1\\\\\" }], steps: [Step { "
      "component: None, steps: [Step { component: Some(Component { type: \"t\", id: \"\" }), steps: [] }] "
      "}], "
      "trigger: Some(Interval(TriggerInterval { milliseconds: 60000 })) }");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  ::zephon::CreateJobRequest single;
  // Touching the member is enough to select it, though nothing inside it is set.
  single.mutable_singleshot();
  EXPECT_EQ(debug_string(single),
            "CreateJobRequest { sources: [], steps: [], trigger: Some(SingleShot(TriggerSingleShot)) }");
  ::zephon::CreateJobRequest none;
  EXPECT_EQ(debug_string(none), "CreateJobRequest { sources: [], steps: [], trigger: None }");
}

TEST(DebugText, CreateJobRequestV5HidesPersistentAndPasswords) {
  ::zephon::CreateJobRequestV5 request;
  // Each map that is shown gets a single entry, because protobuf maps have no fixed iteration
  // order.
  auto* data = request.mutable_data();
  (*data->mutable_settings())["host"] = "example";
  (*data->mutable_channels())[-1] = "x";
  (*data->mutable_persistent())["state"] = "kept-secret";
  (*data->mutable_passwords())["db"] = "hunter2";
  data->set_name("n");
  request.mutable_at()->add_offset(10);
  request.mutable_at()->add_offset(20);
  const std::string text = debug_string(request);
  EXPECT_EQ(
      text,
      "CreateJobRequestV5 { data: Some(SensorDataMessage { settings: {\"host\": \"example\"}, channels: {-1: "
      "\"x\"}, name: \"n\" }), trigger: Some(At(TriggerAt { offset: [10, 20] })) }");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("kept-secret"), std::string::npos);
  EXPECT_EQ(sensor_data_debug(sensor_data_default()),
            "SensorDataMessage { settings: {}, channels: {}, name: \"\" }");

  ::zephon::CreateJobRequestV5 seconds;
  seconds.mutable_interval()->set_seconds(5);
  EXPECT_EQ(debug_string(seconds),
            "CreateJobRequestV5 { data: None, trigger: Some(Interval(TriggerIntervalSec { seconds: 5 })) }");
}

TEST(DebugText, MessagesWithoutFieldsAreTheirName) {
  EXPECT_EQ(debug_string(::zephon::DeleteJobRequest{}), "DeleteJobRequest");
  EXPECT_EQ(debug_string(::zephon::TriggerJobRequest{}), "TriggerJobRequest");
  EXPECT_EQ(debug_string(::zephon::TriggerAsync{}), "TriggerAsync");
}

TEST(DebugText, LogMessages) {
  ::momo::LogMessage empty;
  EXPECT_EQ(log_message_debug(empty), "LogMessage { context: None }");

  ::momo::LogMessage runtime;
  runtime.mutable_runtime()->mutable_log()->set_severity(::momo::Info);
  runtime.mutable_runtime()->mutable_log()->set_message("ok");
  EXPECT_EQ(
      log_message_debug(runtime),
      "LogMessage { context: Some(Runtime(RuntimeLogMessage { log: Some(LogEntry { severity: Info, message: "
      "\"ok\" }) })) }");

  ::momo::LogMessage sensor;
  // The largest 32-bit unsigned value would print as -1 if it were treated as signed.
  sensor.mutable_sensor()->set_sensor_id(4294967295u);
  EXPECT_EQ(log_message_debug(sensor),
            "LogMessage { context: Some(Sensor(SensorLogMessage { log: None, sensor_id: 4294967295 })) }");

  ::momo::LogEntry entry;
  // A number without a name in the enum is printed as the number.
  entry.set_severity(static_cast<::momo::Severity>(9));
  entry.set_message("a\tb\n\x01\x7f");
  EXPECT_EQ(debug_string(entry), "LogEntry { severity: 9, message: \"a\\tb\\n\\u{1}\\u{7f}\" }");
  entry.set_severity(static_cast<::momo::Severity>(-1));
  EXPECT_EQ(debug_string(entry).substr(0, 24), "LogEntry { severity: -1,");
}

TEST(DebugText, SeverityNames) {
  const char* names[] = {"Fatal", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(severity_debug(i), names[i]);
  EXPECT_EQ(severity_debug(8), "8");
}

TEST(DebugText, DecodedSeverityOutOfRangeShowsItsNumber) {
  // severity 9, message "x", in a runtime line
  const std::uint8_t body[] = {0x42, 0x09, 0x0A, 0x07, 0x0A, 0x05, 0x08, 0x09, 0x12, 0x01, 'x'};
  // The bytes nest by length: 0x42 is tag 8 with 9 bytes, then tag 1 with 7, then tag 1 with 5,
  // which hold severity 9 and the text.
  auto message = decode_momo_message(body);
  ASSERT_TRUE(message);
  EXPECT_EQ(log_message_debug(message->log()),
            "LogMessage { context: Some(Runtime(RuntimeLogMessage { log: Some(LogEntry { severity: 9, "
            "message: \"x\" "
            "}) })) }");
}

}  // namespace
}  // namespace korva::protobuf_messages
