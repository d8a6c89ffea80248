#include "probe/job.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "probe/job_command_text.h"
#include "qel_crypto/test_encryption.h"
#include "qel_logger/subscriber.h"

namespace korva::probe {
namespace {

using qel_logger::CaptureOutput;
using qel_logger::Level;
using Kind = JobRequestError::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing::describe;
using testing::settings_of;

const qel_crypto::KeyPair& key_pair() {
  static const auto* pair = new qel_crypto::KeyPair(std::move(*qel_crypto::KeyPair::generate()));
  return *pair;
}

// Every event of the calls made while it lives.
class CapturedLog {
 public:
  CapturedLog() : capture_(std::make_shared<CaptureOutput>()) {
    auto sub = std::make_shared<qel_logger::Subscriber>();
    sub->outputs.push_back(capture_);
    qel_logger::install(std::move(sub));
  }
  ~CapturedLog() { qel_logger::uninstall(); }
  const CaptureOutput& operator*() const { return *capture_; }
  const CaptureOutput* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<CaptureOutput> capture_;
};

std::string subject(std::string_view job_token, std::string_view verb = "create") {
  return "probe.0f1e2d3c4b5a69788796a5b4c3d2e1f0.jobs." + std::string(job_token) + "." + std::string(verb);
}

Bytes bytes_of(const google::protobuf::Message& message) {
  const std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

constexpr const char* kYaml = "settings: {host: 10.0.0.1, sensorkind: acme.net.ping}\nname: ping\n";

// A version 3/4 create request; trigger: "" (none), "single", "async" or an interval in milliseconds.
struct V3 {
  std::string trigger;
  std::optional<std::string> config = kYaml;  // none: no source at all
};

Bytes v3_body(const V3& spec) {
  ::zephon::CreateJobRequest request;
  if (spec.config) request.add_sources()->set_config(*spec.config);
  if (spec.trigger == "single") {
    request.mutable_singleshot();
  } else if (spec.trigger == "async") {
    request.mutable_async();
  } else if (!spec.trigger.empty()) {
    request.mutable_interval()->set_milliseconds(std::stoull(spec.trigger));
  }
  return bytes_of(request);
}

::zephon::SensorDataMessage sample_data() {
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())["host"] = "10.0.0.1";
  (*data.mutable_settings())["sensorkind"] = "acme.net.ping";
  data.set_name("ping");
  return data;
}

// A version 5 create request; trigger: "" (none), "single", "at" or an interval in seconds.
Bytes v5_body(const std::string& trigger, std::optional<::zephon::SensorDataMessage> data = sample_data()) {
  ::zephon::CreateJobRequestV5 request;
  if (data) *request.mutable_data() = *data;
  if (trigger == "single") {
    request.mutable_singleshot();
  } else if (trigger == "at") {
    request.mutable_at()->add_offset(3600);
  } else if (!trigger.empty()) {
    request.mutable_interval()->set_seconds(std::stoull(trigger));
  }
  return bytes_of(request);
}

// The command's description, or the error's text.
std::string outcome(const Result<JobCommand, JobRequestError>& r) {
  return r ? describe(*r) : "error: " + r.error().to_string();
}

enum class Builder { V3, V5, Delete, Trigger, Clear };

Result<JobCommand, JobRequestError> build(Builder builder, const std::string& subj, const Bytes& body) {
  const JobRequestMessage message{subj, body};
  switch (builder) {
    case Builder::V3:
      return create_command_from_request(key_pair(), message);
    case Builder::V5:
      return create_command_from_request_v5(key_pair(), message);
    case Builder::Delete:
      return delete_command_from_request(message);
    case Builder::Trigger:
      return trigger_command_from_request(message);
    case Builder::Clear:
      return clear_command_from_request(message);
  }
  return Err(JobRequestError::of(Kind::NoProtocol));
}

struct Case {
  const char* name;
  Builder builder;
  std::string subject;
  Bytes body;
  std::string expected;
  bool at_error_line = false;
};

const Bytes kGarbage = {0xFF, 0xFF, 0xFF};
// Field 7 (varint) of no request type: skipped.
const Bytes kUnknownField = {0x38, 0x01};

TEST(JobCommandBuilders, EveryRequestFormGivesItsCommandOrItsError) {
  const std::string bad_id = subject("sensorX");
  const Case cases[] = {
      // Versions 3 and 4: the trigger of a sensor job.
      {"v3 interval 999 ms", Builder::V3, subject("sensor12"), v3_body({"999"}), "Unscheduled 12"},
      {"v3 interval 1000 ms", Builder::V3, subject("sensor12"), v3_body({"1000"}), "Periodic 1s 12"},
      {"v3 interval 1999 ms", Builder::V3, subject("sensor12"), v3_body({"1999"}), "Periodic 1s 12"},
      {"v3 interval 2500 ms", Builder::V3, subject("sensor12"), v3_body({"2500"}), "Periodic 2s 12"},
      {"v3 interval 0 ms", Builder::V3, subject("sensor12"), v3_body({"0"}), "Unscheduled 12"},
      {"v3 largest interval", Builder::V3, subject("sensor12"), v3_body({"18446744073709551615"}),
       "Periodic 18446744073709551s 12"},
      {"v3 single shot", Builder::V3, subject("sensor12"), v3_body({"single"}), "Unscheduled 12"},
      {"v3 async", Builder::V3, subject("sensor-7"), v3_body({"async"}), "Unscheduled -7"},
      {"v3 no trigger", Builder::V3, subject("sensor12"), v3_body({""}), "error: Missing trigger"},
      {"v3 meta without trigger", Builder::V3, subject("meta12"), v3_body({""}), "MetaScan 12"},
      {"v3 check with interval", Builder::V3, subject("check12"), v3_body({"60000"}), "Check 12"},
      {"v3 no source", Builder::V3, subject("sensor12"), v3_body({"60000", std::nullopt}),
       "error: Received invalid job request"},
      {"v3 undecodable body", Builder::V3, subject("sensor12"), kGarbage,
       "error: Received invalid job request"},
      {"v3 bad job id and body", Builder::V3, bad_id, kGarbage,
       "error: The requested job ID could not be parsed: " + bad_id},
      {"v3 job id out of range", Builder::V3, subject("sensor2147483648"), v3_body({"1000"}),
       "error: The requested job ID could not be parsed: " + subject("sensor2147483648")},
      {"v3 subject without job id", Builder::V3, "probe.x.jobs", v3_body({"1000"}),
       "error: The requested job ID could not be parsed: probe.x.jobs"},
      // The sensor data is read before the trigger is looked at.
      {"v3 bad YAML, no trigger", Builder::V3, subject("sensor12"), v3_body({"", "[1, 2]"}),
       "error: Invalid sensor data message"},
      // YAML forms of the sensor data.
      {"v3 empty config", Builder::V3, subject("sensor12"), v3_body({"1000", ""}), "Periodic 1s 12"},
      {"v3 comment only", Builder::V3, subject("sensor12"), v3_body({"1000", "# nothing\n"}),
       "Periodic 1s 12"},
      {"v3 document marker", Builder::V3, subject("sensor12"), v3_body({"1000", "---\n"}), "Periodic 1s 12"},
      {"v3 settings without value", Builder::V3, subject("sensor12"), v3_body({"1000", "settings:\n"}),
       "Periodic 1s 12"},
      {"v3 settings null", Builder::V3, subject("sensor12"), v3_body({"1000", "settings: ~\n"}),
       "error: Invalid sensor data message"},
      {"v3 name twice", Builder::V3, subject("sensor12"), v3_body({"1000", "name: a\nname: b\n"}),
       "error: Invalid sensor data message"},
      {"v3 unknown key", Builder::V3, subject("sensor12"), v3_body({"1000", "comment: [x]\nname: a\n"}),
       "Periodic 1s 12"},
      {"v3 two documents", Builder::V3, subject("sensor12"), v3_body({"1000", "name: a\n---\nname: b\n"}),
       "error: Invalid sensor data message"},
      {"v3 channel key too large", Builder::V3, subject("sensor12"),
       v3_body({"1000", "channels: {2147483648: x}\n"}), "error: Invalid sensor data message"},
      {"v3 syntax error", Builder::V3, subject("sensor12"), v3_body({"1000", "settings: {a: b\n"}),
       "error: Invalid sensor data message"},
      {"v3 undecryptable password", Builder::V3, subject("sensor12"),
       v3_body({"", "passwords: {secret: '***'}\n"}), "error: Failed to decrypt"},
      // Version 5.
      {"v5 interval 0 s", Builder::V5, subject("sensor12"), v5_body("0"), "Unscheduled 12"},
      {"v5 interval 45 s", Builder::V5, subject("sensor12"), v5_body("45"), "Periodic 45s 12"},
      {"v5 largest interval", Builder::V5, subject("sensor12"), v5_body("18446744073709551615"),
       "Periodic 18446744073709551615s 12"},
      {"v5 single shot", Builder::V5, subject("sensor12"), v5_body("single"), "Unscheduled 12"},
      {"v5 at", Builder::V5, subject("sensor12"), v5_body("at"),
       "error: Invalid trigger (only interval supported)", true},
      {"v5 no trigger", Builder::V5, subject("sensor12"), v5_body(""), "error: Missing trigger"},
      {"v5 check with at", Builder::V5, subject("check3"), v5_body("at"), "Check 3"},
      {"v5 check without trigger", Builder::V5, subject("check3"), v5_body(""), "Check 3"},
      {"v5 meta without trigger", Builder::V5, subject("meta3"), v5_body(""), "MetaScan 3"},
      {"v5 no data", Builder::V5, subject("sensor12"), v5_body("45", std::nullopt),
       "error: Received invalid job request"},
      {"v5 undecodable body", Builder::V5, subject("sensor12"), kGarbage,
       "error: Received invalid job request"},
      {"v5 bad job id", Builder::V5, bad_id, v5_body("45"),
       "error: The requested job ID could not be parsed: " + bad_id},
      // Delete and trigger carry the bare number, whatever the category word.
      {"delete sensor", Builder::Delete, subject("sensor12", "delete"), {}, "Delete 12"},
      {"delete meta", Builder::Delete, subject("meta12", "delete"), {}, "Delete 12"},
      {"delete unknown field", Builder::Delete, subject("check12", "delete"), kUnknownField, "Delete 12"},
      {"delete undecodable", Builder::Delete, subject("sensor12", "delete"), kGarbage,
       "error: Received invalid job request"},
      {"delete bad job id", Builder::Delete, subject("job12", "delete"), kGarbage,
       "error: The requested job ID could not be parsed: " + subject("job12", "delete")},
      {"trigger sensor", Builder::Trigger, subject("sensor-3", "trigger"), {}, "Trigger -3"},
      {"trigger check", Builder::Trigger, subject("check3", "trigger"), kUnknownField, "Trigger 3"},
      {"trigger undecodable", Builder::Trigger, subject("sensor3", "trigger"), kGarbage,
       "error: Received invalid job request"},
      {"trigger bad job id",
       Builder::Trigger,
       subject("sensor", "trigger"),
       {},
       "error: The requested job ID could not be parsed: " + subject("sensor", "trigger")},
      // Clear reads no job id.
      {"clear empty", Builder::Clear, "probe.0f1e2d3c4b5a69788796a5b4c3d2e1f0.control.clear", {}, "ClearAll"},
      {"clear unknown field", Builder::Clear, "probe.x.control.clear", kUnknownField, "ClearAll"},
      {"clear undecodable", Builder::Clear, "probe.x.control.clear", kGarbage,
       "error: Received invalid job request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const auto result = build(c.builder, c.subject, c.body);
    EXPECT_EQ(outcome(result), c.expected);
    EXPECT_EQ(log->contains("'At' trigger is not supported.", Level::Error), c.at_error_line);
  }
}

TEST(JobCommandBuilders, HeldErrorsKeepTheirCause) {
  const auto undecodable = build(Builder::V3, subject("sensor1"), kGarbage);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(std::holds_alternative<protobuf_messages::DecodeError>(undecodable.error().cause));
  const auto no_source = build(Builder::V3, subject("sensor1"), v3_body({"1000", std::nullopt}));
  ASSERT_FALSE(no_source);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(no_source.error().cause));
  const auto bad_yaml = build(Builder::V3, subject("sensor1"), v3_body({"1000", "name: a\nname: b\n"}));
  ASSERT_FALSE(bad_yaml);
  ASSERT_TRUE(std::holds_alternative<protobuf_messages::YamlError>(bad_yaml.error().cause));
  EXPECT_EQ(std::get<protobuf_messages::YamlError>(bad_yaml.error().cause).message, "duplicate field `name`");
  const auto undecryptable =
      build(Builder::V3, subject("sensor1"), v3_body({"1000", "passwords: {p: '%%'}"}));
  ASSERT_FALSE(undecryptable);
  EXPECT_TRUE(std::holds_alternative<qel_crypto::CryptoError>(undecryptable.error().cause));
}

// A version 5 sensor request whose values fail to decrypt fails on them before its trigger is looked at.
TEST(JobCommandBuilders, DecryptionFailsBeforeTheTriggerIsRead) {
  auto data = sample_data();
  (*data.mutable_passwords())["secret"] = "not base64!";
  CapturedLog log;
  EXPECT_EQ(outcome(build(Builder::V5, subject("sensor5"), v5_body("at", data))), "error: Failed to decrypt");
  EXPECT_FALSE(log->contains("'At' trigger is not supported."));
}

TEST(JobCommandBuilders, SettingsArriveDecryptedInBothForms) {
  namespace enc = korva::testing::encryption;
  const auto der = key_pair().public_key_der();
  const std::string rsa_only = enc::rsa_only_text(der, "rsa secret");
  const std::string hybrid = enc::hybrid_text(der, "hybrid secret \xC3\xA4");

  auto data = sample_data();
  (*data.mutable_passwords())["a"] = rsa_only;
  (*data.mutable_passwords())["b"] = hybrid;
  const auto v5 = build(Builder::V5, subject("sensor9"), v5_body("30", data));

  const std::string yaml = std::string(kYaml) + "passwords: {a: '" + rsa_only + "', b: '" + hybrid + "'}\n" +
                           "channels: {0x10: mem, -0b11: cpu}\n";
  const auto v3 = build(Builder::V3, subject("sensor9"), v3_body({"30000", yaml}));

  for (const auto* result : {&v5, &v3}) {
    ASSERT_TRUE(*result) << result->error().to_string();
    EXPECT_EQ(describe(**result), "Periodic 30s 9");
    const momo::SensorSettings* settings = settings_of(**result);
    ASSERT_NE(settings, nullptr);
    const auto& passwords = settings->data().passwords();
    EXPECT_EQ(passwords.at("a"), "rsa secret");
    EXPECT_EQ(passwords.at("b"), "hybrid secret \xC3\xA4");
    EXPECT_EQ(settings->host(), "10.0.0.1");
    EXPECT_EQ(settings->data().name(), "ping");
  }
  const auto& channels = settings_of(*v3)->data().channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels.at(16), "mem");
  EXPECT_EQ(channels.at(-3), "cpu");
}

TEST(JobCommandBuilders, OnlyTheFirstSourceIsRead) {
  ::zephon::CreateJobRequest request;
  request.add_sources()->set_config("settings: {host: first}\n");
  request.add_sources()->set_config("[not, sensor, data]");
  request.mutable_interval()->set_milliseconds(5000);
  const auto result = build(Builder::V3, subject("sensor1"), bytes_of(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(settings_of(*result)->host(), "first");
}

TEST(JobCommandBuilders, LogTheDecodedRequestAndTheSimulateFlag) {
  CapturedLog log;
  const auto simulated =
      build(Builder::V3, subject("sensor1"), v3_body({"1000", "settings: {simulate: 1}\n"}));
  ASSERT_TRUE(simulated);
  const auto events = log->events();
  const auto decoded = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.level == Level::Trace && e.field("message_type").has_value();
  });
  ASSERT_NE(decoded, events.end());
  EXPECT_EQ(decoded->target, "probe::job");
  EXPECT_EQ(decoded->field("message_type"), "protobuf_messages::autogen::zephon::CreateJobRequest");
  EXPECT_TRUE(decoded->field("request").has_value());
  EXPECT_TRUE(log->contains("Trying to create", Level::Debug));
  EXPECT_TRUE(log->contains("simulating: true", Level::Debug));

  // Version 5 writes no simulate line; a request without data is refused after "Trying to create".
  CapturedLog v5_log;
  EXPECT_FALSE(build(Builder::V5, subject("sensor1"), v5_body("45", std::nullopt)));
  EXPECT_TRUE(v5_log->contains("Trying to create", Level::Debug));
  EXPECT_FALSE(v5_log->contains_prefix("simulating"));
}

TEST(JobCommandBuilders, ClearWritesNoDecodeEvent) {
  CapturedLog log;
  ASSERT_TRUE(build(Builder::Clear, "probe.x.control.clear", {}));
  EXPECT_TRUE(log->events().empty());
}

}  // namespace
}  // namespace korva::probe
