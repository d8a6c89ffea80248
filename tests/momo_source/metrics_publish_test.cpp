#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korva::momo_source
