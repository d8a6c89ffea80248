#pragma once

// The process-information task: measures the probe's own process every 10 seconds (the first time at once)
// and stores the record in its watch channel, also when nothing changed, so receivers see a new version on
// every refresh. The record is read from /proc and the process CPU clock; the CPU load is the process's CPU
// time over the wall time since the previous measurement (the process start, the first time), in percent of
// one CPU, divided by the number of CPUs.
//
//   ProcessInfo info = ProcessInfo::create();
//   auto rx = info.metrics();                              // for the endpoint's metrics watcher
//   runtime::spawn(ex, ProcessInfo::run(std::move(info)));  // never returns

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "korvaprobe/process_info/metrics.h"
#include "runtime/watch.h"

namespace korva::korvaprobe::process_info {

// What one look at /proc/self gives.
struct ProcessSample {
  double cpu_seconds = 0;      // user and system time used so far
  double running_seconds = 0;  // wall time since the process started
  std::uint64_t resident_bytes = 0;
};

// Reads /proc/self/stat, /proc/self/statm, /proc/uptime and the process CPU clock; nullopt when they cannot
// be read or parsed.
std::optional<ProcessSample> sample_own_process();

// The load in percent of the whole machine; infinite or not a number when cpus is 0.
float cpu_load(double cpu_seconds, double wall_seconds, unsigned cpus);

class ProcessInfo {
 public:
  static ProcessInfo create();

  runtime::WatchReceiver<metrics::Metrics> metrics() const { return sender_.subscribe(); }
  // Measures once and stores the record.
  void refresh();
  static asio::awaitable<void> run(ProcessInfo self);

  unsigned cpu_count() const { return cpus_; }

 private:
  ProcessInfo(unsigned cpus, runtime::WatchSender<metrics::Metrics> sender);

  unsigned cpus_;
  runtime::WatchSender<metrics::Metrics> sender_;
  std::optional<ProcessSample> previous_;
  // The record of the last refresh; the channel holds a copy.
  metrics::Metrics current_;
};

}  // namespace korva::korvaprobe::process_info
