#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "momo_source/source_fixture.h"

namespace korva::momo_source {
namespace {

using namespace testing;
namespace ev = instance_event;

using MetricsPublishTest = SourceTest;

// A burst of commands longer than a run of inputs between two publications ends with the record of the
// state after the last command: every instance stored, nothing running, nothing waiting.
TEST_F(MetricsPublishTest, ABurstEndsWithTheCurrentRecord) {
  constexpr std::int32_t kBurst = 300;
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source();
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created), kBurst + 1);
    for (std::int32_t id = 0; id < kBurst; ++id) {
      running.send(command_for(sensor_job(id), ev::Create{kind("korva.good.ping")}));
    }
    const metrics::Metrics settled{.zombie_count = 0,
                                   .instance_count = static_cast<std::size_t>(kBurst),
                                   .open_requests = 0,
                                   .channel_load = 0};
    EXPECT_TRUE(co_await eventually([&] { return metrics.get() == settled; }));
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
    for (std::int32_t id = 0; id < kJobs; ++id) {
      running.send(command_for(sensor_job(id), ev::Create{kind("korva.good.ping")}));
    }
    const metrics::Metrics created_all{.zombie_count = 0,
                                       .instance_count = static_cast<std::size_t>(kJobs),
                                       .open_requests = 0,
                                       .channel_load = 0};
    EXPECT_TRUE(co_await eventually([&] { return metrics.get() == created_all; }));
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

}  // namespace
}  // namespace korva::momo_source
