#include "modules/module_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace korva::test_modules {
namespace {

struct Call {
  TestModuleCall call;
  std::vector<std::uint8_t> request;
};

struct State {
  std::mutex mutex;
  std::int32_t initialize_count = 0;
  std::uint64_t index = 0;
  MomoCallback callback = nullptr;
  std::int32_t information_calls = 0;
  std::vector<Call> calls;
  std::map<std::string, std::int32_t> statuses;
};

// Never destroyed: module threads may still use it while the process runs its exit handlers.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void record_initialize(std::uint64_t index, MomoCallback callback) {
  std::lock_guard lock(state().mutex);
  ++state().initialize_count;
  state().index = index;
  state().callback = callback;
}

std::int32_t record_call(const char* function, std::uint64_t id, const std::uint8_t* request,
                         std::size_t length) {
  Call call{};
  std::strncpy(call.call.function, function, sizeof call.call.function - 1);
  call.call.id = id;
  call.call.request_length = length;
  if (length > 0) call.request.assign(request, request + length);
  std::lock_guard lock(state().mutex);
  state().calls.push_back(std::move(call));
  auto status = state().statuses.find(function);
  return status == state().statuses.end() ? 0 : status->second;
}

void send(const Wire& message) {
  MomoCallback callback = nullptr;
  std::uint64_t index = 0;
  {
    std::lock_guard lock(state().mutex);
    callback = state().callback;
    index = state().index;
  }
  if (callback != nullptr) callback(index, message.bytes().data(), message.bytes().size());
}

std::int32_t answer_information(std::uint8_t* buffer, std::size_t* length, std::uint32_t mode,
                                const std::vector<std::uint8_t>& information) {
  {
    std::lock_guard lock(state().mutex);
    ++state().information_calls;
  }
  if (length == nullptr || mode != KORVA_MOMO_MODULE_INFORMATION_MODE) return 22;
  if (buffer == nullptr) {
    *length = information.size();
    return 0;
  }
  if (*length < information.size()) return 28;
  if (!information.empty()) std::memcpy(buffer, information.data(), information.size());
  *length = information.size();
  return 0;
}

Wire module_information(const char* vendor, const char* name, std::uint64_t revision) {
  const Wire meta_data = Wire()
                             .bytes_field(1, vendor)
                             .bytes_field(2, name)
                             .bytes_field(3, "Test module")
                             .bytes_field(6, "1.0.0");
  const Wire ping = Wire().bytes_field(1, "ping").bytes_field(2, "Ping").varint_field(12, 3);
  const Wire store =
      Wire().bytes_field(1, "store").varint_field(12, 3).varint_field(12, 9).varint_field(12, 9);
  const Wire information = Wire()
                               .varint_field(2, revision)
                               .message_field(3, meta_data)
                               .map_entry(6, "ping", ping)
                               .map_entry(6, "store", store)
                               .map_entry(6, "bare", Wire().bytes_field(1, "bare"))
                               .map_entry(8, "discover", Wire().bytes_field(1, "discover"))
                               .map_entry(11, "reach", Wire().bytes_field(1, "reach"));
  return Wire().message_field(field::kModuleInformation, information);
}

}  // namespace korva::test_modules

using korva::test_modules::state;

KORVA_MODULE_EXPORT int32_t TestModule_InitializeCount(void) {
  std::lock_guard lock(state().mutex);
  return state().initialize_count;
}

KORVA_MODULE_EXPORT uint64_t TestModule_InitializeIndex(void) {
  std::lock_guard lock(state().mutex);
  return state().index;
}

KORVA_MODULE_EXPORT void* TestModule_InitializeCallback(void) {
  std::lock_guard lock(state().mutex);
  return reinterpret_cast<void*>(state().callback);
}

KORVA_MODULE_EXPORT int32_t TestModule_InformationCallCount(void) {
  std::lock_guard lock(state().mutex);
  return state().information_calls;
}

KORVA_MODULE_EXPORT size_t TestModule_CallCount(void) {
  std::lock_guard lock(state().mutex);
  return state().calls.size();
}

KORVA_MODULE_EXPORT int32_t TestModule_GetCall(size_t i, TestModuleCall* out) {
  std::lock_guard lock(state().mutex);
  if (i >= state().calls.size()) return -1;
  *out = state().calls[i].call;
  return 0;
}

KORVA_MODULE_EXPORT size_t TestModule_GetRequest(size_t i, uint8_t* buffer, size_t capacity) {
  std::lock_guard lock(state().mutex);
  if (i >= state().calls.size()) return 0;
  const std::vector<std::uint8_t>& request = state().calls[i].request;
  const std::size_t n = std::min(capacity, request.size());
  if (n > 0) std::memcpy(buffer, request.data(), n);
  return request.size();
}

KORVA_MODULE_EXPORT void TestModule_SetStatus(const char* function, int32_t status) {
  std::lock_guard lock(state().mutex);
  state().statuses[function] = status;
}
