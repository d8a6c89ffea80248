#pragma once

// The probe's own process as the monitoring endpoint shows it: CPU load, memory and running time. The record
// travels on the process-information task's watch channel; the endpoint reads it when a request arrives.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korva::korvaprobe::process_info::metrics {

struct Metrics {
  // Percent of the whole machine (one fully used CPU of four is 25).
  float cpu_load = 0.0f;
  // Resident bytes; pointer width, so the low 32 bits on a 32-bit target.
  std::size_t memory_usage = 0;
  // Whole seconds since the process started.
  std::uint64_t runtime = 0;

  bool operator==(const Metrics&) const = default;

  // The name of the record's schema in the endpoint's API description.
  static std::string_view name() { return "Process"; }
  // The object schema with its properties in declaration order.
  static nlohmann::ordered_json schema();
  // "cpu.load" (left out unless finite), "memory.usage", "runtime".
  nlohmann::json to_json() const;
};

}  // namespace korva::korvaprobe::process_info::metrics
