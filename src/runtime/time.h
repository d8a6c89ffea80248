#pragma once

// Clocks, sleeps, time-outs and intervals.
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

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using SteadyDuration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

inline TimePoint steady_now() { return SteadyClock::now(); }
inline SystemClock::time_point system_now() { return SystemClock::now(); }

inline asio::awaitable<void> sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep(SteadyDuration d) { co_await sleep_until(steady_now() + d); }

struct TimedOut {};

// Select input that is ready once the deadline has passed.
class DeadlineBranch {
 public:
  using value_type = TimedOut;
  explicit DeadlineBranch(TimePoint deadline) : deadline_(deadline) {}
  bool enabled() const { return true; }
  bool ready() { return steady_now() >= deadline_; }
  value_type take() { return {}; }
  void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor& ex) {
    if (ready()) {
      w->wake();
      return;
    }
    timer_ = std::make_unique<asio::steady_timer>(ex, deadline_);
    timer_->async_wait([w](std::error_code ec) {
      if (!ec) w->wake();
    });
  }
  void unsubscribe(const detail::WaiterPtr&) {
    if (timer_) timer_->cancel();
  }
  TimePoint deadline() const { return deadline_; }

 private:
  TimePoint deadline_;
  std::unique_ptr<asio::steady_timer> timer_;
};

inline DeadlineBranch at(TimePoint deadline) { return DeadlineBranch(deadline); }
inline DeadlineBranch after(SteadyDuration d) { return DeadlineBranch(steady_now() + d); }

template <class T>
asio::awaitable<std::optional<T>> timeout(SteadyDuration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> timeout(SteadyDuration d, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(d));
  co_return r.index() == 0;
}

// A periodic tick that skips missed ticks.
class Interval {
 public:
  // The period must be positive.
  explicit Interval(SteadyDuration period, TimePoint start = steady_now()) : period_(period), next_(start) {
    if (period <= SteadyDuration::zero()) throw std::invalid_argument("interval period must be positive");
  }

  class TickBranch {
   public:
    using value_type = TimePoint;
    explicit TickBranch(Interval* i) : interval_(i), deadline_(i->next_) {}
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
  asio::awaitable<TimePoint> tick() { co_return co_await detail::wait_one(on_tick()); }

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = steady_now() + period_; }
  SteadyDuration period() const { return period_; }
  TimePoint next_tick() const { return next_; }

 private:
  // Takes the due tick and schedules the first one of the original schedule that has not passed yet.
  TimePoint advance() {
    const TimePoint due = next_;
    const TimePoint now = steady_now();
    const auto missed = now > due ? (now - due) / period_ : 0;
    next_ = due + period_ * (missed + 1);
    return due;
  }

  SteadyDuration period_;
  TimePoint next_;
};

}  // namespace korva::runtime
