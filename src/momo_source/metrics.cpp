#include "momo_source/metrics.h"

#include <cstdint>

namespace korva::momo_source::metrics {
namespace {

nlohmann::json count_schema(std::string_view description) {
  return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}, {"description", description}};
}

}  // namespace

nlohmann::json Metrics::open_api_schema() {
  nlohmann::json properties = {
      {"zombie_count",
       count_schema("How many threads have exceeded their timeout or have failed to be destroyed?")},
      {"instance_count",
       count_schema("Number of instances (sensors, metascans, etc.) currently registered.")},
      {"open_requests", count_schema("Number of currently active momo operations.")},
      {"channel_load", count_schema("Number of elements on the inbound channel.")},
  };
  return {
      {"title", kOpenApiName},
      {"description", "Accumulated metrics of the momo source."},
      {"type", "object"},
      {"required", {"zombie_count", "instance_count", "open_requests", "channel_load"}},
      {"properties", std::move(properties)},
  };
}

nlohmann::json Metrics::to_json() const {
  return {
      {"zombie_count", static_cast<std::uint64_t>(zombie_count)},
      {"instance_count", static_cast<std::uint64_t>(instance_count)},
      {"open_requests", static_cast<std::uint64_t>(open_requests)},
      {"channel_load", static_cast<std::uint64_t>(channel_load)},
  };
}

}  // namespace korva::momo_source::metrics
