#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "momo_source/source_fixture.h"
#include "qel_logger/subscriber.h"

namespace korva::momo_source {
namespace {

using namespace testing;
namespace ev = instance_event;

using MetricsPublishTest = SourceTest;

// Creates `count` well-behaved ping sensors (jobs 0 .. count - 1) and waits until the record shows them all
// stored, nothing running and nothing waiting.
asio::awaitable<bool> create_pings(RunningSource& running, runtime::WatchReceiver<metrics::Metrics>& metrics,
                                   std::int32_t count) {
  for (std::int32_t id = 0; id < count; ++id) {
    running.send(command_for(sensor_job(id), ev::Create{kind("korva.good.ping")}));
  }
  const metrics::Metrics stored{.zombie_count = 0,
                                .instance_count = static_cast<std::size_t>(count),
                                .open_requests = 0,
                                .channel_load = 0};
  co_return co_await eventually([&] { return metrics.get() == stored; });
}

// A burst of commands longer than a run of inputs between two publications ends with the record of the
// state after the last command: every instance stored, nothing running, nothing waiting.
TEST_F(MetricsPublishTest, ABurstEndsWithTheCurrentRecord) {
  constexpr std::int32_t kBurst = 300;
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source();
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created), kBurst + 1);
    EXPECT_TRUE(co_await create_pings(running, metrics, kBurst));
    MomoSource back = co_await running.close_and_join();
    co_await back.shutdown();
    EXPECT_EQ(metrics.get().instance_count, 0u);
  });
  EXPECT_EQ(good().calls().size(), 2u * kBurst);
}

// Commands that arrive while the ends of earlier operations stream in are taken in the same bursts as those
// ends: nothing is lost or reordered. Each job is scanned and then destroyed behind its running scan, so its
// module sees create, scan, destroy in that order, and the last record is that of the state after the last
// completion: nothing stored, nothing running, nothing waiting.
TEST_F(MetricsPublishTest, CommandsAmongCompletionsKeepTheirOrder) {
  constexpr std::int32_t kJobs = 100;
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source();
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created), 2 * kJobs + 1);
    EXPECT_TRUE(co_await create_pings(running, metrics, kJobs));
    for (std::int32_t id = 0; id < kJobs; ++id) {
      running.send(command_for(sensor_job(id), ev::Scan{}));
      running.send(command_for(sensor_job(id), ev::Destroy{}));
    }
    EXPECT_TRUE(co_await eventually([&] { return metrics.get() == metrics::Metrics{}; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_TRUE(back.instances().empty());
    co_await back.shutdown();
  });
  std::map<std::uint64_t, std::vector<std::string>> per_job;
  for (const auto& call : good().calls()) per_job[call.id].emplace_back(call.function);
  ASSERT_EQ(per_job.size(), static_cast<std::size_t>(kJobs));
  const std::vector<std::string> course{"CreateSensorInstance", "ExecuteSensorScan", "DestroySensorInstance"};
  for (const auto& [job, functions] : per_job) EXPECT_EQ(functions, course) << "job " << job;
}

// Notes, at each "Received" line of the task, the instance count of the record in the channel then.
class RecordAtEachInput : public qel_logger::Output {
 public:
  explicit RecordAtEachInput(runtime::WatchReceiver<metrics::Metrics> metrics)
      : metrics_(std::move(metrics)) {}
  bool enabled(qel_logger::Level, std::string_view target) const override { return target == "momo_source"; }
  void on_event(const qel_logger::Event& event) override {
    if (event.message != "Received") return;
    std::lock_guard lock(mutex_);
    seen_.push_back(metrics_.get().instance_count);
  }
  std::vector<std::size_t> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  runtime::WatchReceiver<metrics::Metrics> metrics_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> seen_;
};

// A run of commands that never leaves the task without one at hand (all of them queued before it starts)
// still keeps the record following the state, a run of inputs behind at most rather than only once the run
// is over: the watchdog learns of zombies while such a run goes on.
TEST_F(MetricsPublishTest, ALongRunOfInputsKeepsTheRecordFollowing) {
  constexpr std::size_t kRun = 1000;
  constexpr std::size_t kMostBehind = 256;
  MomoSource created = source();
  auto metrics = created.subscribe_zombies();
  auto sampler = std::make_shared<RecordAtEachInput>(created.subscribe_zombies());
  auto subscriber = std::make_shared<qel_logger::Subscriber>();
  subscriber->outputs.push_back(sampler);
  qel_logger::install(std::move(subscriber));
  struct Uninstall {
    ~Uninstall() { qel_logger::uninstall(); }
  } uninstall;
  run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_channel<MomoSourceCommand>(kRun);
    for (std::size_t id = 0; id < kRun; ++id) {
      // A simulated sensor is stored without an operation: every input is a command, each adds an instance.
      auto simulated = sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}});
      EXPECT_TRUE(tx.try_send(command_for(sensor_job(static_cast<std::int32_t>(id)),
                                          ev::Create{boxed(std::move(simulated))}))
                      .ok());
    }
    { auto closing = std::move(tx); }
    auto task = runtime::spawn(rt_.executor(), run_momo_source(std::move(created), std::move(rx)));
    auto joined = co_await task.join();
    EXPECT_TRUE(joined);
  });
  EXPECT_EQ(metrics.get().instance_count, kRun);
  const std::vector<std::size_t> seen = sampler->seen();
  ASSERT_EQ(seen.size(), kRun);
  // Before the k-th command, k instances are stored.
  for (std::size_t k = 0; k < kRun; ++k) {
    ASSERT_GE(seen[k] + kMostBehind, k) << "the record before command " << k << " counts " << seen[k];
  }
}

}  // namespace
}  // namespace korva::momo_source
