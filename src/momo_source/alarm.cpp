#include "momo_source/alarm.h"

#include <system_error>
#include <utility>

namespace korva::momo_source {

Alarm::Alarm(const asio::any_io_executor& executor) : timer_(executor), state_(std::make_shared<State>()) {}

bool Alarm::arm_by(std::optional<runtime::TimePoint> deadline) {
  if (!deadline || (armed_ && *armed_ <= *deadline)) return armed_.has_value();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->rang = false;
  }
  armed_ = *deadline;
  timer_.expires_at(*deadline);
  timer_.async_wait([state = state_, generation](std::error_code ec) {
    if (ec) return;
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) return;
    state->rang = true;
    if (state->waiter) std::exchange(state->waiter, nullptr)->wake();
  });
  return true;
}

void Alarm::RingBranch::subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor&) {
  std::lock_guard lock(alarm_->state_->mutex);
  if (alarm_->state_->rang) {
    w->wake();
  } else {
    alarm_->state_->waiter = w;
  }
}

void Alarm::RingBranch::unsubscribe(const runtime::detail::WaiterPtr&) {
  std::lock_guard lock(alarm_->state_->mutex);
  alarm_->state_->waiter.reset();
}

}  // namespace korva::momo_source
