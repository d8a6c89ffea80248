/*
 * Describes the metrics record as a JSON schema and writes its values as a JSON object. The two
 * share only their key strings, so a renamed or added count must change in both, and in the
 * schema's `required` list.
 */
#include "momo_source/metrics.h"

#include <cstdint>

namespace korva::momo_source::metrics {
namespace {

// Unsigned 64-bit integers, as the other metrics records describe their counts.
nlohmann::ordered_json count_schema(std::string_view description) {
  return {{"type", "integer"}, {"format", "uint64"}, {"description", description}};
}

}  // namespace

nlohmann::ordered_json Metrics::schema() {
  // Starts as null and becomes an object at the first assignment; ordered_json keeps the
  // properties in the order assigned here.
  nlohmann::ordered_json properties;
  properties["zombie_count"] =
      count_schema("How many threads have exceeded their timeout or have failed to be destroyed?");
  properties["instance_count"] =
      count_schema("Number of instances (sensors, metascans, etc.) currently registered.");
  properties["open_requests"] = count_schema("Number of currently active momo operations.");
  properties["channel_load"] = count_schema("Number of elements on the inbound channel.");
  // Pairs led by a string become object members, while the four plain strings under `required`
  // become an array.
  return {{"type", "object"},
          {"description", "Accumulated metrics of the momo source."},
          {"required", {"zombie_count", "instance_count", "open_requests", "channel_load"}},
          {"properties", std::move(properties)}};
}

nlohmann::json Metrics::to_json() const {
  // The casts match the schema's uint64 whatever the width of size_t.
  return {
      {"zombie_count", static_cast<std::uint64_t>(zombie_count)},
      {"instance_count", static_cast<std::uint64_t>(instance_count)},
      {"open_requests", static_cast<std::uint64_t>(open_requests)},
      {"channel_load", static_cast<std::uint64_t>(channel_load)},
  };
}

}  // namespace korva::momo_source::metrics
