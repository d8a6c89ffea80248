#pragma once

// What the scheduler reports to the monitoring endpoint, over its watch channel: the periodic scans it has
// found due since start and the job commands waiting for it when the last tick began. Triggered scans,
// timetable firings, meta scans and checks are not counted.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korva::scheduler::metrics {

struct Metrics {
  std::uint64_t sensor_scan_count = 0;
  std::size_t channel_load = 0;

  bool operator==(const Metrics&) const = default;

  // The name of the object in the API document: "Scheduler".
  static std::string_view name() { return "Scheduler"; }
  // The object's schema for the API document, its properties in declaration order.
  static nlohmann::ordered_json schema();
  // {"channel_load": n, "sensor.scan.count": n}: keys sorted, values integers.
  nlohmann::json to_json() const;
  // "Metrics { sensor_scan_count: 0, channel_load: 0 }".
  std::string debug() const;
};

}  // namespace korva::scheduler::metrics
