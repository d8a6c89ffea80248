/*
 * Builds both the metrics JSON and the schema that describes it. A read takes the latest record
 * from each channel and to_json nests them under five fixed keys; registration adds the record
 * schemas first and then the object that refers to them. A key changed in one has to change in the
 * other.
 */
#include "korvaprobe/monitoring_endpoint/metrics.h"

#include <utility>

namespace korva::korvaprobe::monitoring_endpoint::metrics {
namespace {

nlohmann::ordered_json member(std::string_view schema, std::string_view description) {
  // A reference cannot carry siblings in OpenAPI 3.0, so the description wraps it.
  nlohmann::ordered_json out;
  out["allOf"] = nlohmann::ordered_json::array({{{"$ref", "#/components/schemas/" + std::string(schema)}}});
  out["description"] = description;
  return out;
}

}  // namespace

// A second add under the same name keeps the first schema and drops the new one.
bool OpenApiRegistry::add(std::string_view name, nlohmann::ordered_json schema) {
  if (contains(name)) return false;
  schemas_[std::string(name)] = std::move(schema);
  return true;
}

void Metrics::register_schemas(OpenApiRegistry& registry) {
  registry.register_record<SchedulerMetrics>();
  registry.register_record<MomoMetrics>();
  registry.register_record<ProcessMetrics>();
  registry.register_record<PublisherMetrics>();
  // Adds nothing: both publishers have the same record type, whose name is registered by now, and
  // their two properties refer to that one schema.
  registry.register_record<PublisherMetrics>();
  if (registry.contains(name())) return;

  nlohmann::ordered_json properties;
  properties["scheduler"] = member(SchedulerMetrics::name(), "Information about the probe's scheduler.");
  properties["momos"] = member(MomoMetrics::name(), "Information about the momo source.");
  properties["process"] = member(ProcessMetrics::name(), "Information about current process.");
  properties["job_publisher"] = member(PublisherMetrics::name(), "Information about job publisher.");
  properties["fastlane_publisher"] =
      member(PublisherMetrics::name(), "Information about fastlane publisher.");
  nlohmann::ordered_json schema;
  schema["description"] = "An object that provides all metrics.";
  schema["type"] = "object";
  // Each key is required because to_json writes all five unconditionally.
  schema["required"] = {"scheduler", "momos", "process", "job_publisher", "fastlane_publisher"};
  schema["properties"] = std::move(properties);
  registry.add(name(), std::move(schema));
}

nlohmann::json Metrics::to_json() const {
  // nlohmann::json keeps object keys sorted, which is the order the endpoint promises.
  nlohmann::json out = nlohmann::json::object();
  out["scheduler"] = scheduler.to_json();
  out["momos"] = momos.to_json();
  out["process"] = process.to_json();
  out["job_publisher"] = job_publisher.to_json();
  out["fastlane_publisher"] = fastlane_publisher.to_json();
  return out;
}

// The order must follow the fields of Metrics: the two publisher records share a type, so swapping
// them would still compile.
Metrics MetricsWatcher::read() const {
  return Metrics{scheduler.get(), momos.get(), process.get(), job_publisher.get(), fastlane_publisher.get()};
}

}  // namespace korva::korvaprobe::monitoring_endpoint::metrics
