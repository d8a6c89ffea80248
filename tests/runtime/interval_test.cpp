#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 20ms;

TEST(Interval, SkipsMissedTicks) {
  Runtime rt(1);
  const TimePoint start = steady_now();
  Interval interval(kPeriod, start);
  rt.block_on([](Interval& interval, TimePoint start) -> asio::awaitable<void> {
    EXPECT_EQ(co_await interval.tick(), start);  // the first tick is immediate
    EXPECT_EQ(co_await interval.tick(), start + kPeriod);
    // Stall the loop for several periods.
    std::this_thread::sleep_for(kPeriod * 5 + kPeriod / 2);
    const TimePoint stall_end = steady_now();
    const TimePoint late_tick = co_await interval.tick();  // the overdue tick comes at once
    EXPECT_EQ(late_tick, start + 2 * kPeriod);
    const TimePoint next = co_await interval.tick();
    // No catch-up: the ticks missed during the stall are skipped, and the next one is on the original
    // schedule, after the stall.
    EXPECT_GT(next - late_tick, kPeriod);
    EXPECT_GT(next, stall_end);
    EXPECT_EQ((next - start) % kPeriod, SteadyDuration::zero());
    EXPECT_GE(steady_now(), next);
  }(interval, start));
}

TEST(Interval, RefusesAZeroPeriod) { EXPECT_THROW(Interval(SteadyDuration::zero()), std::invalid_argument); }

TEST(Sleep, SleepsUntilTheDeadline) {
  Runtime rt(1);
  const TimePoint deadline = steady_now() + 15ms;
  rt.block_on(sleep_until(deadline));
  EXPECT_GE(steady_now(), deadline);
}

}  // namespace
}  // namespace korva::runtime
