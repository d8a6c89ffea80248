#pragma once

// The metrics object served at "/v1/metrics": the latest record of each of the five producers, read from
// their watch channels when a request arrives (one after the other, not as one snapshot), and its description
// for the API document.
//
//   MetricsWatcher watcher{scheduler_rx, momo_rx, process_rx, job_publisher_rx, fastlane_rx};
//   std::string body = watcher.read().to_json().dump();    // keys sorted at both levels
//   OpenApiRegistry registry;  Metrics::register_schemas(registry);

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "korvaprobe/process_info/metrics.h"
#include "momo_source/metrics.h"
#include "publisher/byte_publisher/metrics.h"
#include "runtime/watch.h"
#include "scheduler/metrics.h"

namespace korva::korvaprobe::monitoring_endpoint::metrics {

// The object schemas of the API document, in registration order; a name is registered once.
class OpenApiRegistry {
 public:
  // False when the name was already registered.
  bool add(std::string_view name, nlohmann::ordered_json schema);
  bool contains(std::string_view name) const { return schemas_.contains(name); }
  const nlohmann::ordered_json& schemas() const { return schemas_; }

  // Registers a metrics record type through its name() and schema().
  template <class Record>
  void register_record() {
    if (contains(Record::name())) return;
    add(Record::name(), nlohmann::ordered_json(Record::schema()));
  }

 private:
  nlohmann::ordered_json schemas_ = nlohmann::ordered_json::object();
};

using SchedulerMetrics = ::korva::scheduler::metrics::Metrics;
using MomoMetrics = ::korva::momo_source::metrics::Metrics;
using ProcessMetrics = ::korva::korvaprobe::process_info::metrics::Metrics;
using PublisherMetrics = ::korva::publisher::byte_publisher::metrics::Metrics;

struct Metrics {
  SchedulerMetrics scheduler;
  MomoMetrics momos;
  ProcessMetrics process;
  PublisherMetrics job_publisher;
  PublisherMetrics fastlane_publisher;

  static std::string_view name() { return "Metrics"; }
  // The members' schemas first ("Scheduler", "Momos", "Process", "Publisher"), then "Metrics" itself.
  static void register_schemas(OpenApiRegistry& registry);
  nlohmann::json to_json() const;
};

struct MetricsWatcher {
  runtime::WatchReceiver<SchedulerMetrics> scheduler;
  runtime::WatchReceiver<MomoMetrics> momos;
  runtime::WatchReceiver<ProcessMetrics> process;
  runtime::WatchReceiver<PublisherMetrics> job_publisher;
  runtime::WatchReceiver<PublisherMetrics> fastlane_publisher;

  // The current value of every channel, each copied under its own lock.
  Metrics read() const;
};

}  // namespace korva::korvaprobe::monitoring_endpoint::metrics
