#pragma once

// The modules kept by loading, numbered 0, 1, 2, ... in load order (the module index), each with its key
// (vendor + "." + name), its module information and, per sensor type, the capabilities of the Korva core it
// requires. Built once; afterwards only the missing capabilities change, on every capability set the core
// offers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "momo.pb.h"
#include "momo/capability.h"
#include "momo/monitoring_module.h"
#include "momo/sensor_settings.h"

namespace korva::momo {

// Sensor type name to the capabilities it requires (or, in missing_capabilities, lacks).
using RequirementMap = std::map<std::string, CapabilitySet, std::less<>>;
// Module key to module index.
using KeyIndexMap = std::map<std::string, std::uint64_t, std::less<>>;

// The module of a job, found by its settings.
struct FoundModule {
  // Borrowed from the settings.
  std::string_view sensor_name;
  std::uint64_t index;
  MonitoringModule module;
};

namespace find_module_error {
struct IndexOutOfRange {
  std::uint64_t index;
};
struct UnknownModule {
  std::string module_id;
};
// The settings name no module (no usable "checkkind", "metascan" or "sensorkind").
struct MissingKind {
  SensorSettings settings;
};
}  // namespace find_module_error

using FindModuleError = std::variant<find_module_error::IndexOutOfRange, find_module_error::UnknownModule,
                                     find_module_error::MissingKind>;

// The part the probe keeps to answer module list and module information requests.
struct ModuleCatalog {
  KeyIndexMap index_by_key;
  std::vector<::momo::ModuleInformationMessage> module_infos;

  // A copy of the information message of the module under `key`, or none.
  std::optional<::momo::ModuleInformationMessage> information(std::string_view key) const;
  // Every key with the revision of its module's information message.
  std::map<std::string, std::uint64_t> revisions() const;
};

struct MomoStore {
  // Entry i is the key of module i; a key may occur twice.
  std::vector<std::string> keys;
  // For a key that occurs twice, the index of the later module.
  KeyIndexMap index_by_key;
  std::vector<MonitoringModule> modules;
  std::vector<::momo::ModuleInformationMessage> module_infos;
  std::vector<RequirementMap> required_capabilities;
  // Until the first capability set arrives, every requirement counts as missing.
  std::vector<RequirementMap> missing_capabilities;

  // The store of the given modules (in index order), with the requirement sets derived from their
  // information: a sensor type requires PersistentData when one of its flags is 9.
  static MomoStore build(std::vector<std::string> keys, KeyIndexMap index_by_key,
                         std::vector<MonitoringModule> modules,
                         std::vector<::momo::ModuleInformationMessage> module_infos);

  // The module named by the settings' kind; logs WARN "Unexpected settings" for an unknown module id.
  Result<FoundModule, FindModuleError> find_module(const SensorSettings& settings) const;
  // The capabilities the sensor type lacks, or none for an unknown module index or sensor type.
  std::optional<CapabilitySet> requirements(std::uint64_t module_index, std::string_view sensor_name) const;
  // Recomputes missing_capabilities as required_capabilities minus `offered`.
  void set_capabilities(const CapabilitySet& offered);

  ModuleCatalog catalog() const { return {index_by_key, module_infos}; }
};

}  // namespace korva::momo
