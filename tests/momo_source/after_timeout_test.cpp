// The momo source after module calls that outlived the time-out.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>

#include "momo_source/momo_source.h"
#include "momo_source/source_fixture.h"
#include "qel_logger/subscriber.h"

namespace korva::momo_source {
namespace {

using namespace testing;
using qel_logger::Level;
namespace ev = instance_event;

using AfterTimeoutTest = SourceTest;

// User and system time of every thread of the process.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  EXPECT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Once a time-out has been handled the task sleeps until its next input, also while another operation runs
// towards its own deadline: the alarm that rang is taken, not found ringing again and again. Nothing else
// of the process works meanwhile (the abandoned call and the running one sleep at the hanging module's
// gate), so a task that spun would use about all of the wall time; an idle one uses a small part of it,
// under a sanitizer or an emulator too.
TEST_F(AfterTimeoutTest, TheTaskSleepsAfterATimeOutWhileAnotherOperationRuns) {
  qel_logger::ScopedCapture capture(Level::Error);
  const auto waiting = hang().function<decltype(TestModule_Waiting)>("TestModule_Waiting");
  std::chrono::microseconds cpu{};
  std::chrono::microseconds wall{};
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source(4s);
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created));
    running.send(command_for(sensor_job(1), ev::Create{kind("korva.hang.ping")}));
    EXPECT_TRUE(co_await eventually([&] { return metrics.get().zombie_count == 1; }));
    running.send(command_for(sensor_job(2), ev::Create{kind("korva.hang.ping")}));
    EXPECT_TRUE(co_await eventually([&] { return waiting() == 2; }));
    // The blocking pool's threads watch for work for a moment before they sleep.
    co_await runtime::sleep(300ms);
    const auto cpu_before = process_cpu_time();
    const auto wall_before = runtime::steady_now();
    co_await runtime::sleep(2s);
    cpu = process_cpu_time() - cpu_before;
    wall = std::chrono::duration_cast<std::chrono::microseconds>(runtime::steady_now() - wall_before);
    EXPECT_EQ(
        metrics.get(),
        (metrics::Metrics{.zombie_count = 1, .instance_count = 2, .open_requests = 1, .channel_load = 0}))
        << "the second creation ran through the whole measurement";
    hang().function<decltype(TestModule_OpenGate)>("TestModule_OpenGate")();
    EXPECT_TRUE(co_await eventually([&] { return metrics.get().open_requests == 0; }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(1)).state), "Failed(Timeout)");
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(2)).state), "Idle");
  });
  EXPECT_TRUE(capture->contains("Operation exceeded 4 seconds", Level::Error));
  EXPECT_LT(cpu * 2, wall) << "the process used " << cpu.count() << " us of processor time in "
                           << wall.count() << " us while the momo source waited";
}

}  // namespace
}  // namespace korva::momo_source
