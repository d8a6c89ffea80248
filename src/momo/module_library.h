#pragma once

// One opened module library with its ten interface functions resolved by name. Each slot holds either the
// function or the dynamic loader's lookup error for that name; a missing name does not fail the lookup as a
// whole.
//
// The library is closed when the record is destroyed, unless InitializeModule was called on it: from then on
// the module may run threads of its own inside the library, so it stays loaded until the process ends.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "korva/momo_c_api.h"
#include "momo/load_error.h"

namespace korva::momo {

template <class Fn>
struct ResolvedFunction {
  Fn function = nullptr;
  // The lookup error when `function` is null.
  std::string error;

  explicit operator bool() const { return function != nullptr; }
};

class MomoCApi {
 public:
  // Checks the file (check_shared_object), opens the library (lazy binding, local symbols) and resolves the
  // ten names. Fails only when the library cannot be opened: Library with the path and the loader's error
  // (or the check's).
  static Result<std::unique_ptr<MomoCApi>, ModuleLoadError> open(const std::filesystem::path& library);

  ~MomoCApi();
  MomoCApi(const MomoCApi&) = delete;
  MomoCApi& operator=(const MomoCApi&) = delete;

  // Calls GetApiLevel (which must be resolved) and logs the level.
  std::int32_t api_level() const;
  // Calls InitializeModule (which must be resolved); afterwards the library is never closed.
  std::int32_t initialize(std::uint64_t module_index, MomoCallback callback);

  ResolvedFunction<MomoGetApiLevelFn> get_api_level;
  ResolvedFunction<MomoInitializeModuleFn> initialize_module;
  ResolvedFunction<MomoUncalledFn> cleanup_module;
  ResolvedFunction<MomoUncalledFn> get_module_information;
  ResolvedFunction<MomoGetModuleInformationSyncFn> get_module_information_sync;
  ResolvedFunction<MomoCreateSensorInstanceFn> create_sensor_instance;
  ResolvedFunction<MomoDestroySensorInstanceFn> destroy_sensor_instance;
  ResolvedFunction<MomoExecuteSensorScanFn> execute_sensor_scan;
  ResolvedFunction<MomoExecuteMetaScanFn> execute_meta_scan;
  ResolvedFunction<MomoExecuteCheckFn> execute_check;

 private:
  explicit MomoCApi(void* handle);

  void* handle_;
  bool initialized_ = false;
};

}  // namespace korva::momo
