#pragma once

// One timer for the oldest deadline of a queue whose deadlines never decrease (the running operations), as a
// select input. It is armed again only after it rang, so operations that start and finish before it rings
// cost no timer of their own. It may ring early, for an operation that has finished meanwhile: the owner then
// finds nothing expired and arms it for the oldest deadline left.
//
//   Alarm alarm(co_await asio::this_coro::executor);   // a coroutine's local: the timer dies before the
//                                                      // io_context
//   co_await runtime::select(..., runtime::when(alarm.arm_by(queue.next_deadline()), alarm.on_ring()));
//
// Used by one coroutine at a time; the timer's handler, which may run on another thread, only wakes it.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/clock.h"
#include "runtime/time.h"
#include "runtime/waiter.h"

namespace korva::momo_source {

class Alarm {
  struct State {
    runtime::detail::SpinLock guard;  // held for a few instructions by the task and the timer's handler
    std::uint64_t generation = 0;     // counts the arms; a handler of an earlier one is stale
    bool rang = false;
    runtime::detail::WaiterPtr waiter;
  };

 public:
  explicit Alarm(const asio::any_io_executor& executor);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() = default;

  // Arms the alarm for `deadline` unless it is armed for that time or earlier; nullopt leaves it as it is.
  // Returns whether the alarm is armed.
  bool arm_by(std::optional<runtime::TimePoint> deadline);

  // Select input that is ready once the armed time has come; taking it disarms the alarm.
  class RingBranch {
   public:
    using value_type = runtime::TimedOut;
    explicit RingBranch(Alarm* alarm) : alarm_(alarm) {}
    bool enabled() const { return alarm_->armed_.has_value(); }
    bool ready() { return runtime::steady_now() >= *alarm_->armed_; }
    value_type take() {
      alarm_->armed_.reset();
      return {};
    }
    void subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor&);
    void unsubscribe(const runtime::detail::WaiterPtr&);

   private:
    Alarm* alarm_;
  };

  RingBranch on_ring() { return RingBranch(this); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  std::optional<runtime::TimePoint> armed_;
};

}  // namespace korva::momo_source
