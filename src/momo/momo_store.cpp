/*
 * Keeps the loaded modules in parallel vectors that share one index, and answers which module a
 * job's settings name and what a sensor type still lacks. build() derives one requirement map per
 * information message, and set_capabilities() later recomputes the lacking part from it.
 * find_module() goes from the settings to a key, an index and a module; that index and the sensor
 * name are what requirements() takes. Nothing here locks, so set_capabilities() must not run
 * alongside requirements().
 */
#include "momo/momo_store.h"

#include <algorithm>

#include "qel_logger/event.h"

namespace korva::momo {
namespace {

constexpr std::int32_t kPersistentDataFlag = 9;

RequirementMap requirements_of(const ::momo::ModuleInformationMessage& information) {
  RequirementMap map;
  for (const auto& [name, sensor] : information.sensors()) {
    // Creates the entry even for a sensor without the flag, so requirements() can tell a known
    // sensor with no needs (an empty set) from an unknown one (none).
    CapabilitySet& set = map[name];
    if (std::find(sensor.flag().begin(), sensor.flag().end(), kPersistentDataFlag) != sensor.flag().end()) {
      set.insert(Capability::PersistentData);
    }
  }
  return map;
}

}  // namespace

std::optional<::momo::ModuleInformationMessage> ModuleCatalog::information(std::string_view key) const {
  const auto it = index_by_key.find(key);
  // The map and the vector are filled by the caller, so an index past the end is treated like an
  // unknown key.
  if (it == index_by_key.end() || it->second >= module_infos.size()) return std::nullopt;
  return module_infos[it->second];
}

std::map<std::string, std::uint64_t> ModuleCatalog::revisions() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, index] : index_by_key) {
    if (index < module_infos.size()) out.emplace(key, module_infos[index].revision());
  }
  return out;
}

MomoStore MomoStore::build(std::vector<std::string> keys, KeyIndexMap index_by_key,
                           std::vector<MonitoringModule> modules,
                           std::vector<::momo::ModuleInformationMessage> module_infos) {
  MomoStore store{
      std::move(keys), std::move(index_by_key), std::move(modules), std::move(module_infos), {}, {}};
  // Runs in index order, which keeps entry i of the requirements matched to module i.
  for (const auto& information : store.module_infos)
    store.required_capabilities.push_back(requirements_of(information));
  store.missing_capabilities = store.required_capabilities;
  return store;
}

Result<FoundModule, FindModuleError> MomoStore::find_module(const SensorSettings& settings) const {
  const std::optional<SensorKind> kind = settings.kind();
  if (!kind) return Err(FindModuleError{find_module_error::MissingKind{settings}});
  const auto it = index_by_key.find(kind->module_id);
  if (it == index_by_key.end()) {
    KORVA_WARN("momo::momo_store", "Unexpected settings", {"namespace", std::string(kind->module_id)});
    return Err(FindModuleError{find_module_error::UnknownModule{std::string(kind->module_id)}});
  }
  if (it->second >= modules.size())
    return Err(FindModuleError{find_module_error::IndexOutOfRange{it->second}});
  // sensor_name is a view into the settings, so the result must not outlive them; the module is a
  // copy that shares the loaded library.
  return FoundModule{kind->sensor_name, it->second, modules[it->second]};
}

std::optional<CapabilitySet> MomoStore::requirements(std::uint64_t module_index,
                                                     std::string_view sensor_name) const {
  if (module_index >= missing_capabilities.size()) return std::nullopt;
  const RequirementMap& map = missing_capabilities[module_index];
  const auto it = map.find(sensor_name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void MomoStore::set_capabilities(const CapabilitySet& offered) {
  // Built aside from the full requirements rather than from the previous missing sets, so a
  // capability the core stops offering becomes missing again.
  std::vector<RequirementMap> missing;
  missing.reserve(required_capabilities.size());
  for (const RequirementMap& required : required_capabilities) {
    RequirementMap& lacking = missing.emplace_back();
    for (const auto& [name, needs] : required) {
      CapabilitySet& set = lacking[name];
      // Needs both sets sorted in the same order. With needs {PersistentData}, an empty offer
      // leaves {PersistentData}, and an offer containing it leaves an empty set under the same
      // name.
      std::set_difference(needs.begin(), needs.end(), offered.begin(), offered.end(),
                          std::inserter(set, set.end()));
    }
  }
  missing_capabilities = std::move(missing);
}

}  // namespace korva::momo
