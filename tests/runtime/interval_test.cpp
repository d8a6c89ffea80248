#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 20ms;

// Lets every coroutine that is ready run before the caller goes on (one-thread runtime).
asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(Interval, SkipsMissedTicks) {
  ManualClock clock;  // outlives the runtime and the waits of its tasks
  Runtime rt(1);
  const TimePoint start = clock.now();
  Interval interval(kPeriod, clock);
  rt.block_on([](Interval& interval, ManualClock& clock, TimePoint start) -> asio::awaitable<void> {
    EXPECT_EQ(co_await interval.tick(), start);  // the first tick is immediate
    clock.advance(kPeriod);
    EXPECT_EQ(co_await interval.tick(), start + kPeriod);
    // Stall the loop for several periods.
    clock.advance(kPeriod * 5 + kPeriod / 2);
    EXPECT_EQ(co_await interval.tick(), start + 2 * kPeriod);  // the overdue tick comes at once
    // No catch-up: the ticks missed during the stall are skipped, and the next one is on the original
    // schedule, after the stall.
    EXPECT_EQ(interval.next_tick(), start + 7 * kPeriod);
    auto next = spawn(co_await asio::this_coro::executor, interval.tick());
    co_await settle();
    EXPECT_FALSE(next.is_finished()) << "a tick before its time";
    EXPECT_EQ(clock.pending_waits(), 1u);
    clock.advance(kPeriod / 2);
    auto tick = co_await next.join();
    EXPECT_TRUE(tick.ok());
    if (!tick.ok()) co_return;
    EXPECT_EQ(*tick, start + 7 * kPeriod);
    EXPECT_EQ(clock.pending_waits(), 0u);
  }(interval, clock, start));
}

TEST(Interval, RefusesAZeroPeriod) { EXPECT_THROW(Interval(SteadyDuration::zero()), std::invalid_argument); }

// On the real clock: the first tick at once, the second not before its time.
TEST(Interval, TicksOnTheRealClock) {
  Runtime rt(1);
  Interval interval(kPeriod);
  rt.block_on([](Interval& interval) -> asio::awaitable<void> {
    const TimePoint first = co_await interval.tick();
    const TimePoint second = co_await interval.tick();
    EXPECT_EQ(second, first + kPeriod);
    EXPECT_GE(steady_now(), second);
  }(interval));
}

TEST(Sleep, SleepsUntilTheDeadline) {
  Runtime rt(1);
  const TimePoint deadline = steady_now() + 15ms;
  rt.block_on(sleep_until(deadline));
  EXPECT_GE(steady_now(), deadline);
}

// Sleeps, time-outs and deadlines in a select all wait on the clock they are given.
TEST(ManualClock, WakesTimedWaitsWhenMovedOn) {
  ManualClock clock(SystemClock::time_point(std::chrono::hours(24 * 365)));
  Runtime rt(1);
  rt.block_on([](ManualClock& clock) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto slept = spawn(ex, sleep(10s, clock));
    auto timed_out = spawn(ex, timeout(5s, sleep(1h, clock), clock));
    auto selected = spawn(ex, [](ManualClock& clock) -> asio::awaitable<std::size_t> {
      auto r = co_await select(after(30s, clock), at(clock.now() + 20s, clock));
      co_return r.index();
    }(clock));
    co_await settle();
    EXPECT_FALSE(slept.is_finished());
    EXPECT_FALSE(timed_out.is_finished());
    clock.advance(5s);
    auto t = co_await timed_out.join();
    EXPECT_TRUE(t.ok());
    if (!t.ok()) co_return;
    EXPECT_FALSE(*t) << "the time-out comes before the hour-long sleep";
    EXPECT_FALSE(slept.is_finished());
    clock.advance(5s);
    EXPECT_TRUE((co_await slept.join()).ok());
    clock.advance(10s);
    auto s = co_await selected.join();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_EQ(*s, 1u) << "the deadline at 20 s comes before the one at 30 s";
    co_await settle();
    EXPECT_EQ(clock.pending_waits(), 0u) << "a finished wait leaves nothing armed";
  }(clock));
  EXPECT_EQ(clock.system_now(), SystemClock::time_point(std::chrono::hours(24 * 365)) + 20s);
}

}  // namespace
}  // namespace korva::runtime
