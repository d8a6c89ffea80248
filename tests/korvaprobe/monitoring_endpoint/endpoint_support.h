#pragma once

// A monitoring endpoint running on a runtime of its own thread, with the sending ends of its five metrics
// channels, for the HTTP tests.

#include <httplib.h>

#include <optional>
#include <string>
#include <thread>

#include "korvaprobe/monitoring_endpoint/endpoint.h"
#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace korva::korvaprobe::monitoring_endpoint::testing {

struct MetricsSenders {
  runtime::WatchSender<metrics::SchedulerMetrics> scheduler;
  runtime::WatchSender<metrics::MomoMetrics> momos;
  runtime::WatchSender<metrics::ProcessMetrics> process;
  runtime::WatchSender<metrics::PublisherMetrics> job_publisher;
  runtime::WatchSender<metrics::PublisherMetrics> fastlane_publisher;
};

// Fresh channels with the producers' initial records.
inline std::pair<MetricsSenders, metrics::MetricsWatcher> make_metrics_channels() {
  auto [s_tx, s_rx] = runtime::make_watch(metrics::SchedulerMetrics{});
  auto [m_tx, m_rx] = runtime::make_watch(metrics::MomoMetrics{});
  auto [p_tx, p_rx] = runtime::make_watch(metrics::ProcessMetrics{});
  auto [j_tx, j_rx] = runtime::make_watch(metrics::PublisherMetrics{});
  auto [f_tx, f_rx] = runtime::make_watch(metrics::PublisherMetrics{});
  return {MetricsSenders{std::move(s_tx), std::move(m_tx), std::move(p_tx), std::move(j_tx), std::move(f_tx)},
          metrics::MetricsWatcher{std::move(s_rx), std::move(m_rx), std::move(p_rx), std::move(j_rx),
                                  std::move(f_rx)}};
}

class RunningEndpoint {
 public:
  explicit RunningEndpoint(MonitoringEndpoint endpoint) {
    thread_ = std::thread(
        [this, endpoint = std::move(endpoint)]() mutable { runtime_.block_on(serve(std::move(endpoint))); });
  }
  ~RunningEndpoint() {
    stop_.cancel();
    thread_.join();
  }
  // Whether the endpoint's task has ended (it ends only when the server fails).
  bool ended() const { return ended_.is_cancelled(); }
  const runtime::CancellationToken& ended_token() const { return ended_; }

 private:
  asio::awaitable<void> serve(MonitoringEndpoint endpoint) {
    auto handle = runtime::spawn(runtime_.executor(), run_and_mark(std::move(endpoint)));
    co_await stop_.cancelled();
  }
  asio::awaitable<void> run_and_mark(MonitoringEndpoint endpoint) {
    co_await MonitoringEndpoint::run(std::move(endpoint));
    ended_.cancel();
  }

  runtime::Runtime runtime_{2};
  runtime::CancellationToken stop_;
  runtime::CancellationToken ended_;
  std::thread thread_;
};

// GETs until the server answers (it binds on its own thread) or about five seconds have passed.
inline httplib::Result get_when_up(httplib::Client& client, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    auto result = client.Get(path);
    if (result || attempt >= 100) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korva::korvaprobe::monitoring_endpoint::testing
