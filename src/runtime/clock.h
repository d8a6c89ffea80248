#pragma once

// The clocks behind every timed wait of the runtime (time.h): the operating system's clocks, or a manual
// clock that tests move on by hand, so that what a task does on a tick or at a deadline can be shown without
// waiting for real time to pass and without depending on how loaded the machine is.
//
//   const runtime::Clock& clock = runtime::real_clock();    // steady_clock and system_clock
//   runtime::Interval tick(1s, clock);                      // time.h: every wait takes its clock
//
//   runtime::ManualClock manual(utc_start);                 // tests
//   runtime::Interval tick(1s, manual);
//   manual.advance(1s);                                     // wakes every wait whose deadline is reached
//   manual.pending_waits();                                 // waits armed and not reached
//
// A clock is shared by reference and must outlive every wait armed on it. Both clocks are thread-safe.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/waiter.h"

namespace korva::runtime {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using SteadyDuration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

// A wake-up armed on a clock; dropping it forgets the wake-up (the waiter may have been woken already).
class ClockWait {
 public:
  virtual ~ClockWait() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic time, which deadlines and intervals count in.
  virtual TimePoint now() const = 0;
  // The wall-clock time (UTC).
  virtual SystemClock::time_point system_now() const = 0;
  // Wakes `waiter` once now() has reached `deadline`; at once when it has been reached already.
  virtual std::unique_ptr<ClockWait> wake_at(TimePoint deadline, const detail::WaiterPtr& waiter,
                                             const asio::any_io_executor& ex) const = 0;
};

// The operating system's steady and system clocks; deadlines are asio steady timers.
const Clock& real_clock();

// A clock that stands still until it is moved on. Its steady time starts at an arbitrary origin.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemClock::time_point system_start = SystemClock::now());
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  SystemClock::time_point system_now() const override;
  std::unique_ptr<ClockWait> wake_at(TimePoint deadline, const detail::WaiterPtr& waiter,
                                     const asio::any_io_executor& ex) const override;

  // Moves both times on by `d` (a negative `d` counts as zero) and wakes every wait whose deadline is
  // reached.
  void advance(SteadyDuration d);
  // Waits armed and not reached yet.
  std::size_t pending_waits() const;

 private:
  class Wait;
  struct Entry {
    std::uint64_t id;
    TimePoint deadline;
    detail::WaiterPtr waiter;
  };
  void forget(std::uint64_t id) const;

  mutable std::mutex mutex_;
  TimePoint steady_;
  SystemClock::time_point system_;
  mutable std::uint64_t next_id_ = 0;
  mutable std::vector<Entry> waits_;
};

}  // namespace korva::runtime
