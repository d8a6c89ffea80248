// The module callback before ARBITRATOR is set: this binary never sets it.

#include <gtest/gtest.h>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "result_path_support.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;
using testing::CapturedLog;

void call(const MomoMessage& message) {
  const std::string bytes = message.SerializeAsString();
  momo_callback(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(CallbackBeforeArbitrator, ResultsLeaveNoTrace) {
  // The cell is process-wide, so both tests here hold only while nothing in this binary sets it.
  ASSERT_EQ(ARBITRATOR.get(), nullptr);
  CapturedLog log;
  MomoMessage result;
  result.mutable_sensorresult()->set_message("#:in");
  call(result);
  MomoMessage check;
  check.mutable_checkresult()->set_check_id(4);
  call(check);
  // Gives the check result its second wire form: the id alone encodes as 5a 02 10 04, since a
  // false success is left out, and with success as 5a 04 10 04 18 01.
  check.mutable_checkresult()->set_success(true);
  call(check);
  // Serializes to zero bytes, which with ARBITRATOR set would log a NoKind error; here even that
  // line must be absent.
  call(MomoMessage{});
  EXPECT_TRUE(log.events().empty());
}

TEST(CallbackBeforeArbitrator, LogRecordsAndModuleInformationAreStillWritten) {
  CapturedLog log;
  MomoMessage record;
  record.mutable_log()->mutable_sensor()->set_sensor_id(12);
  record.mutable_log()->mutable_sensor()->mutable_log()->set_severity(::momo::Error);
  record.mutable_log()->mutable_sensor()->mutable_log()->set_message("timeout");
  call(record);
  MomoMessage information;
  information.mutable_moduleinformation()->mutable_meta_data()->set_name("snmp");
  call(information);
  // Index 0 has no module key in this binary, so "unknown" fills both places before the sensor id.
  EXPECT_TRUE(log.contains("unknown/unknown/12 ERROR: timeout"));
  EXPECT_TRUE(log.contains("snmp/snmp/0 CRITICAL: Invalid MIM received"));
}

}  // namespace
}  // namespace korva::korvaprobe
