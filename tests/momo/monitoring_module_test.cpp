/*
 * Runs the operations of a MonitoringModule against real test libraries and checks both directions
 * of the traffic. Going in, ids and encoded settings are compared with the calls that the library
 * records; coming back, messages are read from the process-wide CallbackLog. Each test opens one
 * kind of module through the fixture, and most open the same library a second time as
 * LoadedTestModule to inspect or steer it. The last two tests cover threads: several callers
 * inside one module, and module threads that call back.
 */
#include "momo/monitoring_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "modules/test_modules.h"
#include "momo/momo_test_support.h"
#include "protobuf_messages/decode.h"
#include "qel_crypto/key_pair.h"
#include "qel_crypto/test_encryption.h"
#include "qel_logger/subscriber.h"
#include "support/temp_dir.h"

namespace korva::momo {
namespace {

using korva::testing::install_test_module;
using korva::testing::LoadedTestModule;
using qel_logger::Level;
using testing::CallbackLog;
using testing::kCallback;

using testing::key_pair;

// Decrypts with the process's shared key pair, so encrypted passwords in the data must have been
// made with key_pair()'s public key. The result is dereferenced unchecked; a failed decryption is
// not expected here.
SensorSettings settings_of(::zephon::SensorDataMessage data) {
  return std::move(*SensorSettings::decrypt(std::move(data), key_pair()));
}

::zephon::SensorDataMessage job_data() {
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())["sensorkind"] = "korva.good.ping";
  (*data.mutable_settings())["host"] = "a";
  (*data.mutable_settings())["empty"] = "";
  (*data.mutable_persistent())["last"] = "17";
  (*data.mutable_channels())[0] = "x";
  (*data.mutable_channels())[-1] = "negative";
  data.set_name("job name");
  return data;
}

// A module of the given kind, opened from a fresh temporary momo directory with the index 2.
class OperationTest : public ::testing::Test {
 protected:
  // Keeps the library's path in library_ so that a test can open the same file again and see the
  // state of the module under test. The directory that holds the library is what gets opened, and
  // 2 is the index expected back in the callbacks.
  MonitoringModule open(const char* name) {
    library_ = install_test_module(dir_.path(), name);
    auto loaded = MonitoringModule::open(library_.parent_path(), 2, kCallback);
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    return std::move(loaded->module);
  }

  // The log is a singleton that outlives each test, so messages of an earlier test would otherwise
  // be counted in this one.
  void SetUp() override { CallbackLog::instance().clear(); }

  korva::testing::TempDir dir_;
  std::filesystem::path library_;
};

TEST_F(OperationTest, RequestOperationsHandTheEncodedSettingsToTheModule) {
  const MonitoringModule module = open("good");
  ::zephon::SensorDataMessage data = job_data();
  (*data.mutable_passwords())["pw"] =
      korva::testing::encryption::hybrid_text(key_pair().public_key_der(), "plain secret");
  // Decryption happens here, before an operation is called, which is why the module receives the
  // password in plain text.
  const SensorSettings settings = settings_of(std::move(data));
  ASSERT_TRUE(module.create_sensor_instance(12, settings).ok());
  ASSERT_TRUE(module.execute_meta_scan(-5, settings).ok());
  ASSERT_TRUE(module.execute_check(2147483647, settings).ok());

  const LoadedTestModule loaded(library_);
  const std::vector<TestModuleCall> calls = loaded.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_STREQ(calls[0].function, "CreateSensorInstance");
  EXPECT_EQ(calls[0].id, 12u);
  EXPECT_STREQ(calls[1].function, "ExecuteMetaScan");
  // -5 as 32 unsigned bits is 4294967296 - 5 = 4294967291, or 0xFFFFFFFB. Widening the signed
  // value directly to 64 bits would have set the upper half to ones as well.
  EXPECT_EQ(calls[1].id, 0x00000000FFFFFFFBu) << "the id's 32 bits, no sign extension";
  EXPECT_STREQ(calls[2].function, "ExecuteCheck");
  EXPECT_EQ(calls[2].id, 2147483647u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::vector<std::uint8_t> request = loaded.request(i);
    EXPECT_EQ(request.size(), calls[i].request_length);
    auto decoded = protobuf_messages::decode_sensor_data(request);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    // job_data() holds no passwords, so they are compared on their own below against the plain
    // text.
    const ::zephon::SensorDataMessage expected = job_data();
    // Protobuf maps have no defined iteration order; copying them into std::map sorts the entries
    // and makes the comparison stable. The entry with an empty value and the channel with the
    // negative key must survive the encoding too.
    EXPECT_EQ(std::map(decoded->settings().begin(), decoded->settings().end()),
              std::map(expected.settings().begin(), expected.settings().end()));
    EXPECT_EQ(std::map(decoded->persistent().begin(), decoded->persistent().end()),
              std::map(expected.persistent().begin(), expected.persistent().end()));
    EXPECT_EQ(std::map(decoded->channels().begin(), decoded->channels().end()),
              std::map(expected.channels().begin(), expected.channels().end()));
    EXPECT_EQ(std::map(decoded->passwords().begin(), decoded->passwords().end()),
              (std::map<std::string, std::string>{{"pw", "plain secret"}}))
        << "the module sees the decrypted value";
    EXPECT_EQ(decoded->name(), "job name");
  }
}

// A message with no field set encodes to zero bytes. The module is still called, with a request
// length of 0.
TEST_F(OperationTest, EmptySettingsAreAnEmptyRequest) {
  const MonitoringModule module = open("good");
  ASSERT_TRUE(module.create_sensor_instance(1, settings_of({})).ok());
  const std::vector<TestModuleCall> calls = LoadedTestModule(library_).calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_length, 0u);
}

// One settings entry is used because the order of several map entries in the encoded form is not
// fixed, and an exact byte comparison would then be unreliable.
TEST_F(OperationTest, SmallRequestHasTheExactBytes) {
  const MonitoringModule module = open("good");
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())["host"] = "a";
  ASSERT_TRUE(module.execute_check(3, settings_of(std::move(data))).ok());
  EXPECT_EQ(LoadedTestModule(library_).request(0),
            (std::vector<std::uint8_t>{0x0A, 0x09, 0x0A, 0x04, 0x68, 0x6F, 0x73, 0x74, 0x12, 0x01, 0x61}));
}

TEST_F(OperationTest, OperationsWithoutRequestPassTheIdAndReportTheStatus) {
  const MonitoringModule module = open("good");
  const LoadedTestModule loaded(library_);
  ASSERT_TRUE(module.execute_sensor_scan(-7).ok());
  // The status stays at its default for the first scan and is changed only afterwards. Any
  // non-zero value counts as a failure here, whether negative like -1 or positive like 103.
  loaded.set_status("ExecuteSensorScan", -1);
  loaded.set_status("DestroySensorInstance", 103);
  auto scan = module.execute_sensor_scan(8);
  auto destroy = module.destroy_sensor_instance(8);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(operation_failure_text(scan.error()), "Operation returned -1");
  EXPECT_EQ(std::get<OperationError>(scan.error()).status, -1);
  ASSERT_FALSE(destroy.ok());
  EXPECT_EQ(operation_failure_text(destroy.error()), "Operation returned 103");

  const std::vector<TestModuleCall> calls = loaded.calls();
  // A failing call has still reached the module, so all three are recorded: the scan of -7, the
  // scan of 8 and the destruction of 8.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_STREQ(calls[0].function, "ExecuteSensorScan");
  // 4294967296 - 7 = 4294967289, or 0xFFFFFFF9.
  EXPECT_EQ(calls[0].id, 0xFFFFFFF9u);
  EXPECT_STREQ(calls[2].function, "DestroySensorInstance");
  EXPECT_EQ(calls[2].id, 8u);
}

TEST_F(OperationTest, ModuleResultsArriveThroughTheCallbackWithTheModuleIndex) {
  const MonitoringModule module = open("good");
  ASSERT_TRUE(module.execute_sensor_scan(41).ok());
  ASSERT_TRUE(module.execute_check(42, settings_of({})).ok());
  std::vector<std::int32_t> ids;
  for (const auto& call : CallbackLog::instance().calls()) {
    EXPECT_EQ(call.module_index, 2u);
    auto message = protobuf_messages::decode_momo_message(call.bytes);
    ASSERT_TRUE(message.ok());
    // Messages that are neither a sensor result nor a check result are passed over, so only the
    // order of the two results matters.
    if (message->has_sensorresult()) ids.push_back(message->sensorresult().sensor_id());
    if (message->has_checkresult()) ids.push_back(message->checkresult().check_id());
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{41, 42}));
}

// The partial module opens successfully although it lacks two functions; the gap shows up only
// when one of them is needed. The error names the function, and the final count of 2 covers just
// the two operations that exist.
TEST_F(OperationTest, MissingFunctionsFailWithoutCallingTheModule) {
  const MonitoringModule module = open("partial");
  const SensorSettings settings = settings_of({});
  ASSERT_TRUE(module.create_sensor_instance(1, settings).ok());
  ASSERT_TRUE(module.execute_sensor_scan(1).ok());
  auto meta = module.execute_meta_scan(1, settings);
  auto check = module.execute_check(1, settings);
  ASSERT_FALSE(meta.ok());
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(operation_failure_text(meta.error()), "Expected function, got error.");
  EXPECT_EQ(operation_failure_text(check.error()), "Expected function, got error.");
  EXPECT_STREQ(std::get<MissingFunction>(check.error()).function, "ExecuteCheck");
  EXPECT_EQ(LoadedTestModule(library_).calls().size(), 2u);
}

TEST_F(OperationTest, EachOperationLogsItsTraceLine) {
  const MonitoringModule module = open("good");
  const SensorSettings settings = settings_of({});
  // Capturing starts after the module is opened, which keeps log lines from loading out of the
  // result.
  qel_logger::ScopedCapture capture;
  (void)module.create_sensor_instance(1, settings);
  (void)module.destroy_sensor_instance(2);
  (void)module.execute_sensor_scan(3);
  (void)module.execute_meta_scan(-4, settings);
  (void)module.execute_check(5, settings);
  const std::tuple<const char*, const char*, const char*> expected[] = {
      {"Creating instance", "sensor_id", "1"},        {"Destroying instance", "sensor_id", "2"},
      {"Scanning instance", "sensor_id", "3"},        {"Running metascan on instance", "metascan_id", "-4"},
      {"Running check on instance", "check_id", "5"},
  };
  std::vector<qel_logger::CapturedEvent> events;
  for (auto& event : capture->events()) {
    // Other targets may log during the calls too, so only the lines of the module wrapper are
    // compared. The metascan id appears as the signed "-4", not as the 32-bit pattern passed to
    // the library.
    if (event.target == "momo::monitoring_module") events.push_back(event);
  }
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& [message, field, value] = expected[i];
    EXPECT_EQ(events[i].level, Level::Trace);
    EXPECT_EQ(events[i].message, message);
    EXPECT_EQ(events[i].field(field), value);
  }
}

TEST_F(OperationTest, CallsIntoOneModuleAreNotSerialised) {
  const MonitoringModule module = open("hang");
  const LoadedTestModule loaded(library_);
  auto waiting = loaded.function<decltype(TestModule_Waiting)>("TestModule_Waiting");
  std::vector<std::thread> threads;
  // The elements are int because vector<bool> packs its flags into shared words, and writes from
  // several threads would then race. Separate int elements can be written concurrently.
  std::vector<int> ok(3, 0);
  for (int i = 0; i < 3; ++i) {
    // i is captured by value since the loop changes it while the threads run; the rest is captured
    // by reference and outlives them because of the join below.
    threads.emplace_back([&, i] { ok[i] = module.execute_sensor_scan(i).ok(); });
  }
  // All three are inside the module at the same time; only then is the gate opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // If calls were serialised, the count would stay at 1 for as long as the gate is closed. The
  // deadline turns that into a failed check instead of an endless wait.
  while (waiting() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An ASSERT would return before the gate is opened and the threads are joined, and destroying a
  // joinable std::thread terminates the process.
  EXPECT_EQ(waiting(), 3u);
  loaded.function<decltype(TestModule_OpenGate)>("TestModule_OpenGate")();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1}));
}

TEST_F(OperationTest, ModuleThreadsMayCallBackConcurrently) {
  const MonitoringModule module = open("threads");
  ASSERT_TRUE(module.execute_sensor_scan(9).ok());
  const LoadedTestModule loaded(library_);
  // The scan returns while the module's threads may still be sending, so they have to be joined
  // before the log is read; otherwise the count could come up short.
  ASSERT_EQ(loaded.function<decltype(TestModule_JoinThreads)>("TestModule_JoinThreads")(30000), 0);
  std::size_t results = 0;
  for (const auto& call : CallbackLog::instance().calls()) {
    auto message = protobuf_messages::decode_momo_message(call.bytes);
    ASSERT_TRUE(message.ok());
    if (message->has_sensorresult()) {
      EXPECT_EQ(message->sensorresult().sensor_id(), 9);
      ++results;
    }
  }
  EXPECT_EQ(results, 1000u);
  // The module's own counter is one higher than the results counted above, where messages without
  // a sensor result are skipped.
  EXPECT_EQ(loaded.function<decltype(TestModule_ThreadMessagesSent)>("TestModule_ThreadMessagesSent")(),
            1001u);
}

}  // namespace
}  // namespace korva::momo
