/*
 * Turns the scheduler's two metrics into a JSON schema, a JSON value and a debug text. The
 * schema's properties, its required list and the JSON value spell the same two keys, so a renamed
 * key must change in all three places.
 */
#include "scheduler/metrics.h"

namespace korva::scheduler::metrics {

nlohmann::ordered_json Metrics::schema() {
  nlohmann::ordered_json properties;
  properties["sensor.scan.count"] = {{"type", "integer"},
                                     {"format", "uint64"},
                                     {"description",
                                      "The number of sensor scans the probe performed since start.\n\nThis "
                                      "counter can be used to derive the "
                                      "scans per second. A metric measuring the load of the\nprobe."}};
  properties["channel_load"] = {
      {"type", "integer"},
      {"format", "uint64"},
      {"description", "The number of elements waiting in the scheduler-inbound channel."}};
  // The list of two plain strings under "required" stays an array, since nlohmann makes an object
  // only of a list whose elements are all pairs starting with a string.
  return {{"type", "object"},
          {"description", "Accumulated metrics of the scheduler."},
          {"properties", std::move(properties)},
          {"required", {"sensor.scan.count", "channel_load"}}};
}

nlohmann::json Metrics::to_json() const {
  return {{"sensor.scan.count", sensor_scan_count},
          {"channel_load", static_cast<std::uint64_t>(channel_load)}};
}

std::string Metrics::debug() const {
  return "Metrics { sensor_scan_count: " + std::to_string(sensor_scan_count) +
         ", channel_load: " + std::to_string(channel_load) + " }";
}

}  // namespace korva::scheduler::metrics
