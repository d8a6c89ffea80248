/*
 * Arms wake-ups for timed waits on two clocks. The real clock gives each pending wait its own asio
 * timer; the manual one keeps entries in a list under a mutex, and advance() wakes those its new
 * time has reached. With both, a deadline already reached wakes the waiter at once and yields
 * null, and destroying the returned handle withdraws a wake-up still pending.
 */
#include "runtime/clock.h"

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace korva::runtime {
namespace {

class TimerWait final : public ClockWait {
 public:
  TimerWait(const asio::any_io_executor& ex, TimePoint deadline, const detail::WaiterPtr& waiter)
      : timer_(ex, deadline) {
    timer_.async_wait([waiter](std::error_code ec) {
      // Cancelling the timer completes the wait with an error, so a dropped wait does not wake its
      // waiter.
      if (!ec) waiter->wake();
    });
  }
  ~TimerWait() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  SystemClock::time_point system_now() const override { return SystemClock::now(); }
  std::unique_ptr<ClockWait> wake_at(TimePoint deadline, const detail::WaiterPtr& waiter,
                                     const asio::any_io_executor& ex) const override {
    if (now() >= deadline) {
      waiter->wake();
      return nullptr;
    }
    return std::make_unique<TimerWait>(ex, deadline, waiter);
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

class ManualClock::Wait final : public ClockWait {
 public:
  Wait(const ManualClock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~Wait() override { clock_->forget(id_); }

 private:
  const ManualClock* clock_;
  std::uint64_t id_;
};

// The steady origin is one day in, so that a test may subtract a little from any time it reads.
ManualClock::ManualClock(SystemClock::time_point system_start)
    : steady_(TimePoint(std::chrono::hours(24))), system_(system_start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

SystemClock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

std::unique_ptr<ClockWait> ManualClock::wake_at(TimePoint deadline, const detail::WaiterPtr& waiter,
                                                const asio::any_io_executor&) const {
  std::lock_guard lock(mutex_);
  // The check and the push share one lock, so advance() cannot move the time between them and
  // leave a reached deadline in the list.
  if (steady_ >= deadline) {
    waiter->wake();
    return nullptr;
  }
  const std::uint64_t id = next_id_++;
  waits_.push_back({id, deadline, waiter});
  return std::make_unique<Wait>(this, id);
}

void ManualClock::advance(SteadyDuration d) {
  std::vector<detail::WaiterPtr> due;
  {
    std::lock_guard lock(mutex_);
    if (d > SteadyDuration::zero()) {
      steady_ += d;
      system_ += std::chrono::duration_cast<SystemClock::duration>(d);
    }
    // Unreached entries move to the front and the rest are woken in the order they were armed, not
    // by deadline. With deadlines 1s, 3s and 2s ahead, advance(2s) keeps the 3s entry and wakes
    // the 1s, then the 2s one.
    const auto reached = std::stable_partition(waits_.begin(), waits_.end(),
                                               [&](const Entry& e) { return e.deadline > steady_; });
    for (auto it = reached; it != waits_.end(); ++it) due.push_back(std::move(it->waiter));
    waits_.erase(reached, waits_.end());
  }
  // A wake posts the waiting coroutine's resumption; none runs here.
  for (const auto& w : due) w->wake();
}

std::size_t ManualClock::pending_waits() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

void ManualClock::forget(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  // Looked up by id because entries shift within the vector; finding none is normal once advance()
  // has taken the entry.
  std::erase_if(waits_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace korva::runtime
