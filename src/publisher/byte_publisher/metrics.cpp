/*
 * Turns the publisher's counters into JSON values and describes that JSON as an OpenAPI object.
 * The key names are spelled out in the property list, the required list and the value itself, so a
 * counter added or renamed must change in all three.
 */
#include "publisher/byte_publisher/metrics.h"

namespace korva::publisher::byte_publisher::metrics {
namespace {

nlohmann::ordered_json counter(const char* description) {
  // A list made up only of pairs that start with a string becomes a JSON object, not an array.
  return {{"type", "integer"}, {"format", "uint64"}, {"description", description}};
}

}  // namespace

nlohmann::ordered_json Metrics::schema() {
  nlohmann::ordered_json properties;
  properties["channel_load"] = counter("The number of elements waiting in the publisher-inbound channel.");
  properties["transmitted_messages"] = counter("Total messages transmitted.");
  properties["transmitted_packages"] = counter("Total packages transmitted.");
  properties["transmitted_bytes"] = counter("Total bytes transmitted.");
  return {{"type", "object"},
          {"description", "Accumulated metrics of the [`PackedBytesPublisher`]."},
          {"required", {"channel_load", "transmitted_messages", "transmitted_packages", "transmitted_bytes"}},
          {"properties", std::move(properties)}};
}

// Assigning by key replaces an earlier entry, and a null `schemas` becomes an object first.
void Metrics::register_schema(nlohmann::ordered_json& schemas) { schemas[std::string(name())] = schema(); }

nlohmann::json Metrics::to_json() const {
  return {{"channel_load", channel_load},
          {"transmitted_messages", transmitted_messages},
          {"transmitted_packages", transmitted_packages},
          {"transmitted_bytes", transmitted_bytes}};
}

}  // namespace korva::publisher::byte_publisher::metrics
