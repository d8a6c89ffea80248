/*
 * Brings a monitoring module from a path to a usable handle and runs its instance functions,
 * turning status codes into typed failures. open() finds the library file, resolves its functions,
 * checks the API level, initialises the module and only then reads its information. The instance
 * operations share two helpers: call() tests the slot and the status, and call_with_request()
 * first encodes the settings for the functions that take them. The handle holds the interface as
 * shared and const, so copies keep the library's record alive.
 */
#include "momo/monitoring_module.h"

#include <sys/stat.h>

#include <climits>
#include <new>
#include <vector>

#include "base/utf8.h"
#include "protobuf_messages/decode.h"
#include "protobuf_messages/instance_request.h"
#include "protobuf_messages/wire_check.h"
#include "qel_logger/event.h"

namespace korva::momo {
namespace {

using protobuf_messages::Bytes;

constexpr const char* kTarget = "momo::monitoring_module";

Err<ModuleLoadError> loading_mim() { return Err(ModuleLoadError::loading_mim()); }

// stat follows symbolic links, so a link to a library file counts as a file. A path that cannot be
// examined gives false, and library_path() then treats it as a module directory.
bool stat_is_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A regular file is used as it is; otherwise the last component names the library, so
// /opt/mods/cpu gives /opt/mods/cpu/libcpu.so. Whether that file exists is left for MomoCApi::open
// to find out.
Result<std::filesystem::path, ModuleLoadError> library_path(const std::filesystem::path& module_path) {
  if (stat_is_regular_file(module_path)) return module_path;
  std::filesystem::path name = module_path.filename();
  // A trailing slash makes filename() empty: for /opt/mods/cpu/ the parent path is /opt/mods/cpu,
  // which yields cpu. For / the name stays empty and is refused below.
  if (name.empty()) name = module_path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") {
    return Err(ModuleLoadError::library(module_path, "the module path has no last component"));
  }
  const std::string& text = name.native();
  if (!is_utf8(text)) {
    return Err(ModuleLoadError::invalid_unicode(module_path));
  }
  return module_path / ("lib" + text + ".so");
}

Err<ModuleLoadError> missing(const std::filesystem::path& library, const std::string& lookup_error) {
  return Err(ModuleLoadError::library(library, lookup_error));
}

// The two calls of GetModuleInformationSync (size, then content) and the decoding.
Result<::momo::ModuleInformationMessage, ModuleLoadError> module_information(const MomoCApi& api) {
  std::size_t length = 0;
  // With a null buffer the module only reports the size it needs, through length.
  if (api.get_module_information_sync.function(nullptr, &length, KORVA_MOMO_MODULE_INFORMATION_MODE) != 0) {
    return loading_mim();
  }
  // The decoder takes at most INT_MAX bytes: a larger size is refused before anything is allocated.
  if (length > static_cast<std::size_t>(INT_MAX)) return loading_mim();
  Bytes buffer;
  try {
    // Never a null buffer, which the module would take for another size query.
    buffer.resize(std::max<std::size_t>(length, 1));
  } catch (const std::bad_alloc&) {
    return loading_mim();
  } catch (const std::length_error&) {
    return loading_mim();
  }
  // Carries the size in and the written count out. For length 0 it stays 0 although the buffer has
  // one byte.
  std::size_t written = length;
  // A count that differs from the first answer, smaller or larger, is refused, since the buffer
  // was sized for exactly that answer.
  if (api.get_module_information_sync.function(buffer.data(), &written, KORVA_MOMO_MODULE_INFORMATION_MODE) !=
          0 ||
      written != length) {
    return loading_mim();
  }
  // Decodes length bytes rather than the whole buffer, which is one byte longer when the module
  // reported 0.
  auto message = protobuf_messages::decode_momo_message_momo({buffer.data(), length});
  if (!message) return Err(ModuleLoadError::decode_mim(message.error().to_string()));
  if (!message->has_moduleinformation()) return loading_mim();
  return std::move(*message->mutable_moduleinformation());
}

// Runs one instance function that the module may lack.
template <class Fn, class... Args>
Result<void, OperationFailure> call(const char* name, const ResolvedFunction<Fn>& slot, Args... args) {
  // MissingFunction keeps the bare name pointer, so callers must pass a string literal or
  // something that lives as long.
  if (!slot) return Err(OperationFailure{MissingFunction{name}});
  const std::int32_t status = slot.function(args...);
  if (status != 0) return Err(OperationFailure{OperationError{status}});
  return {};
}

// Id is deduced separately for each call, which lets the metascan pass a 64-bit word where the
// others pass a 32-bit id.
template <class Fn, class Id>
Result<void, OperationFailure> call_with_request(const char* name, const ResolvedFunction<Fn>& slot, Id id,
                                                 const SensorSettings& settings) {
  // The request lives only for the duration of the call.
  const Bytes request = protobuf_messages::encode_instance_request(settings.data());
  return call(name, slot, id, request.data(), request.size());
}

}  // namespace

std::string OperationError::to_string() const { return "Operation returned " + std::to_string(status); }

std::string MissingFunction::to_string() const { return "Expected function, got error."; }

std::string operation_failure_text(const OperationFailure& failure) {
  // Each alternative of OperationFailure needs a to_string() for this to compile.
  return std::visit([](const auto& f) { return f.to_string(); }, failure);
}

Result<MonitoringModule::Loaded, ModuleLoadError> MonitoringModule::open(
    const std::filesystem::path& module_path, std::uint64_t index, MomoCallback callback) {
  auto library = library_path(module_path);
  if (!library) return Err(std::move(library).error());
  KORVA_DEBUG(kTarget, "Loading module: " + path_debug(*library));

  auto opened = MomoCApi::open(*library);
  if (!opened) return Err(std::move(opened).error());
  std::unique_ptr<MomoCApi> api = std::move(*opened);
  // Every load-time function is checked before the first one is called.
  if (!api->get_api_level) return missing(*library, api->get_api_level.error);
  if (!api->initialize_module) return missing(*library, api->initialize_module.error);
  if (!api->get_module_information_sync) return missing(*library, api->get_module_information_sync.error);

  // Read before initialisation, so a module with an unsupported level can still be unloaded when
  // api goes out of scope.
  const std::int32_t level = api->api_level();
  if (level != KORVA_MOMO_API_LEVEL_5 && level != KORVA_MOMO_API_LEVEL_6) {
    return Err(ModuleLoadError::unsupported_api_level(level));
  }
  // From here on the library stays loaded, also when this status or the module information below
  // makes open() fail.
  const std::int32_t status = api->initialize(index, callback);
  if (status != 0) return Err(ModuleLoadError::initialization(*library, status));

  auto information = module_information(*api);
  if (!information) return Err(std::move(information).error());
  // The sole owner becomes a shared pointer to const, so initialize(), which is not const, cannot
  // be called again through the handle.
  return Loaded{MonitoringModule(std::move(api)), std::move(*information)};
}

Result<void, OperationFailure> MonitoringModule::create_sensor_instance(
    std::int32_t sensor_id, const SensorSettings& settings) const {
  KORVA_TRACE(kTarget, "Creating instance", {"sensor_id", sensor_id});
  return call_with_request("CreateSensorInstance", api_->create_sensor_instance, sensor_id, settings);
}

Result<void, OperationFailure> MonitoringModule::destroy_sensor_instance(std::int32_t sensor_id) const {
  KORVA_TRACE(kTarget, "Destroying instance", {"sensor_id", sensor_id});
  return call("DestroySensorInstance", api_->destroy_sensor_instance, sensor_id);
}

Result<void, OperationFailure> MonitoringModule::execute_sensor_scan(std::int32_t sensor_id) const {
  KORVA_TRACE(kTarget, "Scanning instance", {"sensor_id", sensor_id});
  return call("ExecuteSensorScan", api_->execute_sensor_scan, sensor_id);
}

Result<void, OperationFailure> MonitoringModule::execute_meta_scan(std::int32_t metascan_id,
                                                                   const SensorSettings& settings) const {
  KORVA_TRACE(kTarget, "Running metascan on instance", {"metascan_id", metascan_id});
  // Going through 32 unsigned bits keeps the upper half zero: -1 becomes 0x00000000FFFFFFFF, where
  // a direct cast to 64 bits would give 0xFFFFFFFFFFFFFFFF.
  const std::uint64_t id_word = static_cast<std::uint32_t>(metascan_id);
  return call_with_request("ExecuteMetaScan", api_->execute_meta_scan, id_word, settings);
}

Result<void, OperationFailure> MonitoringModule::execute_check(std::int32_t check_id,
                                                               const SensorSettings& settings) const {
  KORVA_TRACE(kTarget, "Running check on instance", {"check_id", check_id});
  return call_with_request("ExecuteCheck", api_->execute_check, check_id, settings);
}

}  // namespace korva::momo
