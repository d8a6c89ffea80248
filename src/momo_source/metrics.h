#pragma once

// The momo source's four counts about its instances and operations, published on a watch channel: the
// monitoring endpoint shows them as the object "momos", and the watchdog ends the process once
// `zombie_count` reaches the zombie limit.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korva::momo_source::metrics {

struct Metrics {
  // Instances in Failed(Destruction) or Failed(Timeout).
  std::size_t zombie_count = 0;
  // Entries of the instances map.
  std::size_t instance_count = 0;
  // Observed module operations that have not completed yet.
  std::size_t open_requests = 0;
  // Commands waiting in the inbound channel.
  std::size_t channel_load = 0;

  bool operator==(const Metrics&) const = default;

  // The name of the record's schema in the endpoint's API description.
  static std::string_view name() { return "Momos"; }
  // The object schema: the description and the four unsigned integer properties.
  static nlohmann::ordered_json schema();
  // The four counts under their field names, as JSON unsigned integers.
  nlohmann::json to_json() const;
};

}  // namespace korva::momo_source::metrics
