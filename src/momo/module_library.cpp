/*
 * Loads a module library through the dynamic loader and turns its exported names into typed
 * function slots. open() checks the file, maps it with dlopen and passes the handle to the private
 * constructor, which looks up the names one by one. From then on the record owns the handle, and
 * its destructor decides by initialized_ whether to close it. api_level() and initialize() call
 * through their slots without a null check, so the caller tests the slots first.
 */
#include "momo/module_library.h"

#include <dlfcn.h>

#include "momo/elf_check.h"
#include "qel_logger/event.h"

namespace korva::momo {
namespace {

// The loader's last error text, or `fallback` when it has none.
std::string loader_error(const char* fallback) {
  // dlerror() also clears the error it returns, so it is called once and its text is copied into
  // the returned string.
  const char* error = dlerror();
  return error != nullptr ? error : fallback;
}

template <class Fn>
ResolvedFunction<Fn> resolve(void* handle, const char* name) {
  // Drops an error left by an earlier call; otherwise a null symbol without an error of its own
  // would be reported with that old text.
  dlerror();
  void* address = dlsym(handle, name);
  if (address == nullptr) return {nullptr, loader_error((std::string("undefined symbol: ") + name).c_str())};
  return {reinterpret_cast<Fn>(address), {}};
}

}  // namespace

Result<std::unique_ptr<MomoCApi>, ModuleLoadError> MomoCApi::open(const std::filesystem::path& library) {
  // A file cut short would crash the process inside dlopen instead of failing it.
  if (auto checked = check_shared_object(library); !checked) {
    return Err(ModuleLoadError::library(library, std::move(checked).error()));
  }
  dlerror();
  // Local symbols let several modules export the same names, such as ExecuteCheck, without one
  // resolving to another's function.
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return Err(ModuleLoadError::library(library, loader_error("could not open library")));
  }
  return std::unique_ptr<MomoCApi>(new MomoCApi(handle));
}

// The lookups use the parameter, not handle_: members are initialised in declaration order, and
// handle_ comes after the slots.
MomoCApi::MomoCApi(void* handle)
    : get_api_level(resolve<MomoGetApiLevelFn>(handle, "GetApiLevel")),
      initialize_module(resolve<MomoInitializeModuleFn>(handle, "InitializeModule")),
      cleanup_module(resolve<MomoUncalledFn>(handle, "CleanupModule")),
      get_module_information(resolve<MomoUncalledFn>(handle, "GetModuleInformation")),
      get_module_information_sync(
          resolve<MomoGetModuleInformationSyncFn>(handle, "GetModuleInformationSync")),
      create_sensor_instance(resolve<MomoCreateSensorInstanceFn>(handle, "CreateSensorInstance")),
      destroy_sensor_instance(resolve<MomoDestroySensorInstanceFn>(handle, "DestroySensorInstance")),
      execute_sensor_scan(resolve<MomoExecuteSensorScanFn>(handle, "ExecuteSensorScan")),
      execute_meta_scan(resolve<MomoExecuteMetaScanFn>(handle, "ExecuteMetaScan")),
      execute_check(resolve<MomoExecuteCheckFn>(handle, "ExecuteCheck")),
      handle_(handle) {}

MomoCApi::~MomoCApi() {
  // An initialised module may have threads running in the library; unloading it under them would crash.
  if (!initialized_) dlclose(handle_);
}

std::int32_t MomoCApi::api_level() const {
  const std::int32_t level = get_api_level.function();
  KORVA_DEBUG("momo::monitoring_module", "Api level: " + std::to_string(level));
  return level;
}

std::int32_t MomoCApi::initialize(std::uint64_t module_index, MomoCallback callback) {
  // Set before the call, so the library stays loaded even when InitializeModule returns a failure:
  // it may already have started threads.
  initialized_ = true;
  return initialize_module.function(module_index, callback);
}

}  // namespace korva::momo
