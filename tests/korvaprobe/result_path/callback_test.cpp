// The module callback with ARBITRATOR set: this binary sets the process-wide cell once, for all its tests.

#include "korvaprobe/callback.h"

#include <gtest/gtest.h>

#include "korvaprobe/arbitrator.h"
#include "result_path_support.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;
using qel_logger::Level;
using testing::CapturedLog;
using testing::drain;
using testing::job_data_of;

constexpr std::size_t kCapacity = 4;

// MODULE_KEYS holds one module, acme.snmp, at index 0; ARBITRATOR routes into two small channels.
testing::GlobalLanes& global() { return testing::global_lanes(kCapacity, kCapacity); }

class Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    global();
    drain(*global().job_rx);
    drain(*global().fast_rx);
  }
  static void call(std::uint64_t index, const MomoMessage& message) {
    const std::string bytes = message.SerializeAsString();
    momo_callback(index, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  static std::vector<PackedElement> job() { return drain(*global().job_rx); }
  static std::vector<PackedElement> fast() { return drain(*global().fast_rx); }
};

MomoMessage sensor_result(std::int32_t sensor_id, const char* text) {
  MomoMessage m;
  m.mutable_sensorresult()->set_sensor_id(sensor_id);
  m.mutable_sensorresult()->set_message(text);
  m.mutable_sensorresult()->set_timestamp(1700000000);
  return m;
}

TEST_F(Callback, QualifiesTheTextsOfAKnownModule) {
  call(0, sensor_result(7, "#:in #:out"));
  const auto queued = job();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].job_id, 7);
  EXPECT_EQ(job_data_of(queued[0]).sensor_result().message(), "#:acme.snmp.in #:acme.snmp.out");
}

TEST_F(Callback, AnIndexBeyondTheKeysHasNoKey) {
  CapturedLog log;
  call(MODULE_KEYS.size(), sensor_result(7, "#:in"));
  // Narrowed to 32 bits: 2^32 is index 0 of the 32-bit target.
  call(std::uint64_t{1} << 32, sensor_result(8, "#:in"));
  MomoMessage record;
  record.mutable_log()->mutable_runtime()->mutable_log()->set_severity(::momo::Warning);
  record.mutable_log()->mutable_runtime()->mutable_log()->set_message("retrying");
  call(1, record);
  const auto queued = job();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(job_data_of(queued[0]).sensor_result().message(), "#:in");
  EXPECT_EQ(job_data_of(queued[1]).sensor_result().message(), "#:acme.snmp.in");
  EXPECT_TRUE(log.contains("unknown/runtime WARN: retrying", Level::Warn));
}

TEST_F(Callback, AMessageWithoutMarkersPassesByteForByte) {
  MomoMessage m = sensor_result(9, "load 5% (ok)");
  m.mutable_sensorresult()->add_channel()->set_integersigned(-3);
  call(0, m);
  const auto data = job_data_of(job().at(0));
  EXPECT_EQ(data.sensor_result().SerializeAsString(), m.sensorresult().SerializeAsString());
}

TEST_F(Callback, AnEmptyMessageHasNoKind) {
  CapturedLog log;
  momo_callback(0, nullptr, 0);
  const std::uint8_t none[1] = {0};
  momo_callback(0, none, 0);
  std::size_t failures = 0;
  for (const auto& e : log.events_of("korvaprobe::callback")) {
    if (e.message == "arbitrator failed" && e.level == Level::Error && e.field("error") == "NoKind")
      ++failures;
  }
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(job().empty());
  EXPECT_TRUE(fast().empty());
}

TEST_F(Callback, BytesThatDoNotDecodeAreDroppedWithADebugLine) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool null_pointer;
    std::uint64_t index;
    const char* line;
  };
  const Case cases[] = {
      {{0xff, 0xff, 0xff}, false, 0, "Could not decode message (Some(\"acme.snmp\"))"},
      // A sensor result whose message is not UTF-8.
      {{0x2a, 0x03, 0x1a, 0x01, 0xc3}, false, 5, "Could not decode message (None)"},
      {{1, 2, 3, 4, 5}, true, 0, "Could not decode message (Some(\"acme.snmp\"))"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    momo_callback(c.index, c.null_pointer ? nullptr : c.bytes.data(), c.bytes.size());
    const auto events = log.events_of("korvaprobe::callback");
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0].level, Level::Debug);
    EXPECT_EQ(events[0].message, c.line);
  }
  EXPECT_TRUE(job().empty());
}

TEST_F(Callback, ModuleInformationIsReportedAsInvalidAndNeverSent) {
  CapturedLog log;
  MomoMessage information;
  information.mutable_moduleinformation()->mutable_meta_data()->set_vendor("acme");
  information.mutable_moduleinformation()->mutable_meta_data()->set_name("snmp");
  call(0, information);
  MomoMessage bare;
  bare.mutable_moduleinformation()->set_revision(3);
  call(0, bare);
  const auto lines = log.events_of("korvaprobe::callback::momo_logging");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].message, "snmp/snmp/0 CRITICAL: Invalid MIM received");
  EXPECT_EQ(lines[1].message, "unknown/unknown/0 CRITICAL: Invalid MIM received");
  EXPECT_TRUE(job().empty());
  EXPECT_TRUE(fast().empty());
}

TEST_F(Callback, AFullChannelDropsAndTheCallReturns) {
  CapturedLog log;
  for (std::size_t i = 0; i <= kCapacity; ++i) call(0, sensor_result(static_cast<std::int32_t>(i), "x"));
  MomoMessage check;
  check.mutable_checkresult()->set_check_id(21);
  call(0, check);
  EXPECT_TRUE(log.contains("Failed publishing data: channel full", Level::Error));
  EXPECT_EQ(job().size(), kCapacity);
  const auto lane = fast();
  ASSERT_EQ(lane.size(), 1u);
  EXPECT_EQ(lane[0].job_id, 21);
}

// A check result in its shortest or usual forms goes a short way while untraced and the general way while
// traced; its other forms always go the general way. Every one is queued as the same element, and the traced
// way writes its route event, also after the log filter changed back and forth.
TEST_F(Callback, CheckResultsQueueTheSameElementTracedOrNot) {
  using Wire = std::vector<std::uint8_t>;
  struct Form {
    Wire bytes;
    bool success;
  };
  const Form forms[] = {
      {{0x5a, 0x04, 0x10, 0x15, 0x18, 0x01}, true},        // shortest, a success
      {{0x5a, 0x02, 0x10, 0x15}, false},                   // shortest, a failure
      {{0x5a, 0x04, 0x10, 0x15, 0x18, 0x00}, false},       // usual, a failure written out
      {{0x5a, 0x04, 0x10, 0x15, 0x18, 0x02}, true},        // usual, success as 2
      {{0x5a, 0x04, 0x18, 0x01, 0x10, 0x15}, true},        // the fields the other way round
      {{0x5a, 0x84, 0x00, 0x10, 0x15, 0x18, 0x01}, true},  // the body's length in two bytes
      {{0x5a, 0x05, 0x10, 0x95, 0x00, 0x18, 0x01}, true},  // the check id in two bytes
  };
  for (const bool traced : {false, true, false, true}) {
    std::optional<CapturedLog> log;
    if (traced) log.emplace();
    for (const Form& form : forms) {
      const PackedElement expected{21, callback::encode_payload(callback::CheckResultView{21, form.success})};
      momo_callback(0, form.bytes.data(), form.bytes.size());
      const auto lane = fast();
      ASSERT_EQ(lane.size(), 1u) << traced;
      EXPECT_EQ(lane[0], expected) << traced;
    }
    if (!traced) continue;
    std::size_t routed = 0;
    for (const auto& e : log->events_of("korvaprobe::arbitrator")) {
      if (e.level == Level::Trace && e.field("kind") == "CheckResult") ++routed;
    }
    EXPECT_EQ(routed, std::size(forms));
  }
}

}  // namespace
}  // namespace korva::korvaprobe
