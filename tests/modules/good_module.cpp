// A well-behaved module: level 6 (or MODULE_API_LEVEL), key MODULE_VENDOR.MODULE_NAME, the sensor types
// ping and store, the meta scan discover and the check reach. It records every call and answers:
//   InitializeModule   a runtime log line (INFO) through the callback
//   ExecuteSensorScan  a sensor result for the id, with one channel value
//   ExecuteMetaScan    a meta-scan result for the id, with one entry
//   ExecuteCheck       a successful check result for the id
// unless a status was set for the function, in which case it only returns that status.
// With MODULE_WITHOUT_META_AND_CHECK it exports neither ExecuteMetaScan nor ExecuteCheck.
// With MODULE_HANG every instance call, once recorded, blocks until the test opens the gate (gate.cpp).
// With MODULE_THREADS it greets from a thread of its own after initialisation, and a sensor scan makes
// several threads of its own send a burst of sensor results instead of answering on the caller's thread
// (threads.cpp).

#include <cstdlib>
#include <string>

#include "modules/module_state.h"
#include "modules/module_threads.h"

#ifndef MODULE_VENDOR
#define MODULE_VENDOR "korva"
#endif
#ifndef MODULE_NAME
#define MODULE_NAME "good"
#endif
#ifndef MODULE_API_LEVEL
#define MODULE_API_LEVEL 6
#endif
#ifndef MODULE_REVISION
#define MODULE_REVISION 7
#endif

using korva::test_modules::Wire;
namespace field = korva::test_modules::field;

#if defined(MODULE_HANG)
#define INSTANCE_CALL_ENTERED() korva::test_modules::wait_at_gate()
#else
#define INSTANCE_CALL_ENTERED() ((void)0)
#endif

namespace {

std::uint64_t id_word(std::int32_t id) { return static_cast<std::uint32_t>(id); }

Wire sensor_result(std::int32_t sensor_id) {
  const Wire channel = Wire().int32_field(1, 1).varint_field(3, 42);
  return Wire().message_field(
      field::kSensorResult,
      Wire().int32_field(2, sensor_id).bytes_field(3, "scan ok #:ping").message_field(5, channel));
}

[[maybe_unused]] Wire meta_result(std::int32_t sensor_id) {
  const Wire entry = Wire().map_entry(1, "host", "a").bytes_field(2, "#:ping");
  return Wire().message_field(
      field::kMetaResult, Wire().int32_field(3, sensor_id).bytes_field(4, "found").message_field(5, entry));
}

[[maybe_unused]] Wire check_result(std::int32_t check_id) {
  return Wire().message_field(field::kCheckResult, Wire().int32_field(2, check_id).varint_field(3, 1));
}

}  // namespace

KORVA_MODULE_EXPORT int32_t GetApiLevel(void) { return MODULE_API_LEVEL; }

KORVA_MODULE_EXPORT int32_t InitializeModule(uint64_t module_index, MomoCallback callback) {
  korva::test_modules::record_initialize(module_index, callback);
  korva::test_modules::send(korva::test_modules::runtime_log(6, "module " MODULE_NAME " initialised"));
#if defined(MODULE_THREADS)
  korva::test_modules::start_greeting();
#endif
  return 0;
}

// The probe looks these two up and never calls them.
KORVA_MODULE_EXPORT void CleanupModule(void) { std::abort(); }
KORVA_MODULE_EXPORT void GetModuleInformation(void) { std::abort(); }

KORVA_MODULE_EXPORT int32_t GetModuleInformationSync(uint8_t* buffer, size_t* length, uint32_t mode) {
  static const Wire information =
      korva::test_modules::module_information(MODULE_VENDOR, MODULE_NAME, MODULE_REVISION);
  return korva::test_modules::answer_information(buffer, length, mode, information.bytes());
}

KORVA_MODULE_EXPORT int32_t CreateSensorInstance(int32_t sensor_id, const uint8_t* request,
                                                 size_t request_length) {
  const int32_t status =
      korva::test_modules::record_call("CreateSensorInstance", id_word(sensor_id), request, request_length);
  INSTANCE_CALL_ENTERED();
  return status;
}

KORVA_MODULE_EXPORT int32_t DestroySensorInstance(int32_t sensor_id) {
  const int32_t status =
      korva::test_modules::record_call("DestroySensorInstance", id_word(sensor_id), nullptr, 0);
  INSTANCE_CALL_ENTERED();
  return status;
}

KORVA_MODULE_EXPORT int32_t ExecuteSensorScan(int32_t sensor_id) {
  const int32_t status =
      korva::test_modules::record_call("ExecuteSensorScan", id_word(sensor_id), nullptr, 0);
  INSTANCE_CALL_ENTERED();
  if (status != 0) return status;
#if defined(MODULE_THREADS)
  korva::test_modules::start_burst([sensor_id] { return sensor_result(sensor_id); });
#else
  korva::test_modules::send(sensor_result(sensor_id));
#endif
  return status;
}

#ifndef MODULE_WITHOUT_META_AND_CHECK

KORVA_MODULE_EXPORT int32_t ExecuteMetaScan(uint64_t meta_scan_id, const uint8_t* request,
                                            size_t request_length) {
  const int32_t status =
      korva::test_modules::record_call("ExecuteMetaScan", meta_scan_id, request, request_length);
  INSTANCE_CALL_ENTERED();
  if (status == 0)
    korva::test_modules::send(meta_result(static_cast<int32_t>(static_cast<uint32_t>(meta_scan_id))));
  return status;
}

KORVA_MODULE_EXPORT int32_t ExecuteCheck(int32_t check_id, const uint8_t* request, size_t request_length) {
  const int32_t status =
      korva::test_modules::record_call("ExecuteCheck", id_word(check_id), request, request_length);
  INSTANCE_CALL_ENTERED();
  if (status == 0) korva::test_modules::send(check_result(check_id));
  return status;
}

#endif
