// The momo source after module calls that outlived the time-out: the task goes back to sleep, and a drain
// that meets a completion it cannot apply logs it and goes on.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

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

// A completion whose instance is gone is refused while the source drains, with its own error line, and the
// drain goes on to its end. The scheduler's commands alone never remove an instance while its operation
// runs, so a creation end comes here as a command (the command type carries completions, though the
// scheduler sends none) and removes the instance under its running creation: the creation's real end, its
// time-out, then finds no instance. A second hanging creation keeps the drain waiting.
TEST_F(AfterTimeoutTest, ACompletionRefusedWhileDrainingIsLoggedAndTheDrainGoesOn) {
  qel_logger::ScopedCapture capture(Level::Trace);
  run([&]() -> asio::awaitable<void> {
    MomoSource created = source(3s);
    auto metrics = created.subscribe_zombies();
    RunningSource running(rt_, std::move(created));
    running.send(command_for(sensor_job(1), ev::Create{kind("korva.hang.ping")}));
    running.send(command_for(sensor_job(2), ev::Create{kind("korva.hang.ping")}));
    running.send(command_for(sensor_job(1), ev::Destroy{}));
    running.send(command_for(sensor_job(1), OperationCompleted::CreationFailed));
    EXPECT_TRUE(co_await eventually([&] {
      const auto m = metrics.get();
      return m.instance_count == 1 && m.open_requests == 2;
    }));
    MomoSource back = co_await running.close_and_join();
    EXPECT_EQ(back.instances().size(), 1u);
    EXPECT_EQ(debug_string(back.instances().at(sensor_job(2)).state), "Failed(Timeout)");
  });
  // The task's own lines, in order: both time-outs serviced by the drain, the first refused.
  const std::set<std::string> watched = {"Failed to process event", "Servicing remaining momo event",
                                         "Failed to process event during shutdown", "Momo source shut down."};
  std::vector<std::string> lines;
  for (const auto& event : capture->events()) {
    if (event.target != "momo_source" || watched.count(event.message) == 0) continue;
    std::string line = event.message;
    for (const char* field : {"sensor_id", "event", "error"}) {
      if (auto value = event.field(field)) line += std::string(" ") + field + "=" + *value;
    }
    if (event.message == "Failed to process event during shutdown") {
      EXPECT_EQ(event.level, Level::Error);
    }
    if (event.message == "Momo source shut down.") {
      EXPECT_EQ(event.level, Level::Info);
    }
    lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Servicing remaining momo event sensor_id=sensor1 event=Timeout",
                       "Failed to process event during shutdown "
                       "error=No instance (and not an event which creates one): Timeout",
                       "Servicing remaining momo event sensor_id=sensor2 event=Timeout",
                       "Momo source shut down.",
                   }));
}

}  // namespace
}  // namespace korva::momo_source
