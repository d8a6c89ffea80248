/*
 * Drives one steady timer whose handler shares a locked state with the waiting coroutine. arm_by()
 * starts a new generation, and the handler marks it as rung and wakes the waiter that subscribe()
 * stored.
 */
#include "momo_source/alarm.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace korva::momo_source {

Alarm::Alarm(const asio::any_io_executor& executor) : timer_(executor), state_(std::make_shared<State>()) {}

bool Alarm::arm_by(std::optional<runtime::TimePoint> deadline) {
  // Armed for 10, a deadline of 12 changes nothing, while 7 arms the timer again.
  if (!deadline || (armed_ && *armed_ <= *deadline)) return armed_.has_value();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->guard);
    generation = ++state_->generation;
    state_->rang = false;
  }
  armed_ = *deadline;
  timer_.expires_at(*deadline);
  // The handler owns a share of the state, because it may run after the alarm is gone.
  timer_.async_wait([state = state_, generation](std::error_code ec) {
    if (ec) return;
    runtime::detail::WaiterPtr waiter;
    {
      std::lock_guard lock(state->guard);
      // Setting a new expiry cannot cancel a handler already queued, so the generation filters it
      // out.
      if (state->generation != generation) return;
      state->rang = true;
      waiter = std::exchange(state->waiter, nullptr);
    }
    // Woken outside the lock: the wake-up goes through the io_context, which may wake another thread.
    if (waiter) waiter->wake();
  });
  return true;
}

void Alarm::RingBranch::subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor&) {
  // Testing rang and storing the waiter under one lock keeps a ring in between from being lost.
  std::lock_guard lock(alarm_->state_->guard);
  if (alarm_->state_->rang) {
    w->wake();
  } else {
    alarm_->state_->waiter = w;
  }
}

void Alarm::RingBranch::unsubscribe(const runtime::detail::WaiterPtr&) {
  std::lock_guard lock(alarm_->state_->guard);
  alarm_->state_->waiter.reset();
}

}  // namespace korva::momo_source
