#pragma once

// Sleeps, time-outs, deadlines and intervals, each on a clock (clock.h): the operating system's by default,
// or a manual one in tests.
//
//   co_await runtime::sleep(std::chrono::seconds(5));
//   co_await runtime::sleep_until(runtime::steady_now() + 1s);
//   std::optional<int> v = co_await runtime::timeout(2s, compute());   // nullopt: not done in time
//   bool done = co_await runtime::timeout(2s, do_work());              // awaitable<void>
//     (the losing operation is cancelled through asio cancellation; runtime waits and asio timers/sockets
//      honour it. For an operation that cannot be cancelled, spawn it and select on its JoinHandle instead.)
//
//   runtime::Interval tick(1s);          // first tick at once; missed ticks are skipped, not replayed:
//   co_await tick.tick();                // after a delay the next tick is the first one of the original
//                                        // schedule (start + k * period) that has not passed yet
//   co_await runtime::select(tick.on_tick(), runtime::at(deadline), runtime::after(10s), ...);
//     on_tick() delivers the tick's scheduled time; at()/after() deliver runtime::TimedOut{}.
//
//   runtime::ManualClock clock;          // every function takes its clock as the last argument
//   runtime::Interval ticks(1s, clock);
//   co_await runtime::sleep(5s, clock);  // returns once clock.advance() has moved the clock on by 5 s

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

inline TimePoint steady_now(const Clock& clock = real_clock()) { return clock.now(); }
inline SystemClock::time_point system_now(const Clock& clock = real_clock()) { return clock.system_now(); }

struct TimedOut {};

// Select input that is ready once the clock has reached the deadline.
class DeadlineBranch {
 public:
  using value_type = TimedOut;
  explicit DeadlineBranch(TimePoint deadline, const Clock& clock = real_clock())
      : deadline_(deadline), clock_(&clock) {}
  bool enabled() const { return true; }
  bool ready() { return clock_->now() >= deadline_; }
  value_type take() { return {}; }
  void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor& ex) {
    wait_ = clock_->wake_at(deadline_, w, ex);
  }
  void unsubscribe(const detail::WaiterPtr&) { wait_.reset(); }
  TimePoint deadline() const { return deadline_; }

 private:
  TimePoint deadline_;
  const Clock* clock_;
  std::unique_ptr<ClockWait> wait_;
};

inline DeadlineBranch at(TimePoint deadline, const Clock& clock = real_clock()) {
  return DeadlineBranch(deadline, clock);
}
inline DeadlineBranch after(SteadyDuration d, const Clock& clock = real_clock()) {
  return DeadlineBranch(clock.now() + d, clock);
}

// On the real clock an asio timer, which completes through the io_context (a task that sleeps yields, even
// for a deadline that has passed); on another clock a wait until that clock reaches the deadline.
inline asio::awaitable<void> sleep_until(TimePoint deadline, const Clock& clock = real_clock()) {
  if (&clock == &real_clock()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    co_await detail::wait_one(at(deadline, clock));
  }
}

inline asio::awaitable<void> sleep(SteadyDuration d, const Clock& clock = real_clock()) {
  co_await sleep_until(clock.now() + d, clock);
}

template <class T>
asio::awaitable<std::optional<T>> timeout(SteadyDuration d, asio::awaitable<T> op,
                                          const Clock& clock = real_clock()) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(d, clock));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> timeout(SteadyDuration d, asio::awaitable<void> op,
                                     const Clock& clock = real_clock()) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(d, clock));
  co_return r.index() == 0;
}

// A periodic tick that skips missed ticks.
class Interval {
 public:
  // The period must be positive. The first tick is at `start`, by default at once.
  explicit Interval(SteadyDuration period, const Clock& clock = real_clock())
      : Interval(period, clock.now(), clock) {}
  Interval(SteadyDuration period, TimePoint start, const Clock& clock = real_clock())
      : period_(period), next_(start), clock_(&clock) {
    if (period <= SteadyDuration::zero()) throw std::invalid_argument("interval period must be positive");
  }

  class TickBranch {
   public:
    using value_type = TimePoint;
    explicit TickBranch(Interval* i) : interval_(i), deadline_(i->next_, *i->clock_) {}
    bool enabled() const { return true; }
    bool ready() { return deadline_.ready(); }
    value_type take() { return interval_->advance(); }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor& ex) {
      deadline_.subscribe(w, ex);
    }
    void unsubscribe(const detail::WaiterPtr& w) { deadline_.unsubscribe(w); }

   private:
    Interval* interval_;
    DeadlineBranch deadline_;
  };

  TickBranch on_tick() { return TickBranch(this); }
  // Waits for the next tick and returns its scheduled time.
  asio::awaitable<TimePoint> tick() { return detail::wait_one(on_tick()); }

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = clock_->now() + period_; }
  SteadyDuration period() const { return period_; }
  TimePoint next_tick() const { return next_; }

 private:
  // Takes the due tick and schedules the first one of the original schedule that has not passed yet.
  TimePoint advance() {
    const TimePoint due = next_;
    const TimePoint now = clock_->now();
    const auto missed = now > due ? (now - due) / period_ : 0;
    next_ = due + period_ * (missed + 1);
    return due;
  }

  SteadyDuration period_;
  TimePoint next_;
  const Clock* clock_;
};

}  // namespace korva::runtime
