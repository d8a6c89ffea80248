#pragma once

// One loaded monitoring module: a shared handle to its resolved C interface, and the five instance
// operations the momo source runs on blocking threads. Calls into a module take no lock: a module must
// accept concurrent calls. Copies of the handle may be made and dropped on any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/result.h"
#include "korva/momo_c_api.h"
#include "momo.pb.h"
#include "momo/load_error.h"
#include "momo/module_library.h"
#include "momo/sensor_settings.h"

namespace korva::momo {

// The module returned a non-zero status.
struct OperationError {
  std::int32_t status;

  // "Operation returned " + status.
  std::string to_string() const;
  bool operator==(const OperationError&) const = default;
};

// The module does not export the function the operation needs; nothing was called. The momo source treats
// it like an operation that could not be launched.
struct MissingFunction {
  // The name of the function, such as "ExecuteCheck".
  const char* function;

  // "Expected function, got error."
  std::string to_string() const;
};

using OperationFailure = std::variant<OperationError, MissingFunction>;

std::string operation_failure_text(const OperationFailure& failure);

class MonitoringModule {
 public:
  struct Loaded;

  // Opens, checks and initialises the module at `module_path` (a library file, or a module directory m
  // holding m/libm.so) with its module index and the callback, and reads its module information.
  static Result<Loaded, ModuleLoadError> open(const std::filesystem::path& module_path, std::uint64_t index,
                                              MomoCallback callback);

  // Blocking; each logs its TRACE line first.
  Result<void, OperationFailure> create_sensor_instance(std::int32_t sensor_id,
                                                        const SensorSettings& settings) const;
  Result<void, OperationFailure> destroy_sensor_instance(std::int32_t sensor_id) const;
  Result<void, OperationFailure> execute_sensor_scan(std::int32_t sensor_id) const;
  // The id reaches the module as one 64-bit word holding its 32 bits without sign extension.
  Result<void, OperationFailure> execute_meta_scan(std::int32_t metascan_id,
                                                   const SensorSettings& settings) const;
  Result<void, OperationFailure> execute_check(std::int32_t check_id, const SensorSettings& settings) const;

 private:
  explicit MonitoringModule(std::shared_ptr<const MomoCApi> api) : api_(std::move(api)) {}

  std::shared_ptr<const MomoCApi> api_;
};

struct MonitoringModule::Loaded {
  MonitoringModule module;
  ::momo::ModuleInformationMessage information;
};

}  // namespace korva::momo
