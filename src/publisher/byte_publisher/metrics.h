#pragma once

// The counters of one packed byte publisher, reported over its own watch channel. All four are 32 bits wide
// (the pointer width of the target) and wrap around on overflow.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korva::publisher::byte_publisher::metrics {

struct Metrics {
  // Elements waiting in the publisher's inbound channel, sampled after the latest publication attempt.
  std::uint32_t channel_load = 0;
  // Elements, batches and encoded batch bytes published successfully since start.
  std::uint32_t transmitted_messages = 0;
  std::uint32_t transmitted_packages = 0;
  std::uint32_t transmitted_bytes = 0;

  bool operator==(const Metrics&) const = default;

  // "Publisher", the name of the record's OpenAPI object.
  static std::string_view name() { return "Publisher"; }
  // The OpenAPI object schema of the record, properties in declaration order.
  static nlohmann::ordered_json schema();
  // Adds the schema under its name to an OpenAPI "components/schemas" object; adding it twice is harmless.
  static void register_schema(nlohmann::ordered_json& schemas);
  // The four keys in sorted order.
  nlohmann::json to_json() const;
};

}  // namespace korva::publisher::byte_publisher::metrics
