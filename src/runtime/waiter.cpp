#include "runtime/waiter.h"

#include <algorithm>
#include <asio/error.hpp>

namespace korva::runtime::detail {

bool Waiter::abort() { return finish(true); }

bool Waiter::finish(bool aborted) {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state >= kPendingWake) return false;
    // While arming, only record the outcome: arm() delivers it once registration is complete.
    const int next = state == kArmed ? kDone : (aborted ? kPendingAbort : kPendingWake);
    if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_acquire))
      break;
  }
  if (state == kArmed) deliver(aborted);
  return true;
}

void Waiter::arm() {
  int state = kArming;
  if (state_.compare_exchange_strong(state, kArmed, std::memory_order_acq_rel, std::memory_order_acquire))
    return;
  // A wake (or abort) came in while the sources were being registered; only this thread can move on from it.
  state_.store(kDone, std::memory_order_release);
  deliver(state == kPendingAbort);
}

void Waiter::deliver(bool aborted) {
  if (!service_->remove(this)) return;  // the io_context is being destroyed; its shutdown owns the handler
  post(aborted ? std::error_code(asio::error::operation_aborted) : std::error_code());
}

WaitService::~WaitService() { destroyed_.fetch_add(1, std::memory_order_release); }

WaitService& WaitService::of(asio::execution_context& ctx) {
  struct Found {
    asio::execution_context* context = nullptr;
    WaitService* service = nullptr;
    std::uint64_t destroyed = 0;
  };
  thread_local Found found;
  // A context this thread can reach was made after every service destroyed before it, and whatever
  // handed it to this thread ordered that, so the count read here includes the destruction of a service
  // whose context stood at the same address.
  const std::uint64_t destroyed = destroyed_.load(std::memory_order_acquire);
  if (found.context != &ctx || found.destroyed != destroyed) {
    found = Found{&ctx, &asio::use_service<WaitService>(ctx), destroyed};
  }
  return *found.service;
}

void WaitService::add(const WaiterPtr& w) {
  std::lock_guard lock(lock_);
  if (shut_down_) {
    w->registered_ = false;
    return;
  }
  w->next_ = first_;
  if (first_ != nullptr) first_->prev_ = w.get();
  first_ = w.get();
  w->self_ = w;
}

void WaitService::unlink_locked(Waiter* w) {
  (w->prev_ == nullptr ? first_ : w->prev_->next_) = w->next_;
  if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
  w->prev_ = nullptr;
  w->next_ = nullptr;
  w->registered_ = false;
}

bool WaitService::remove(Waiter* w) {
  WaiterPtr self;  // released after the lock; the caller's reference keeps the waiter alive
  std::lock_guard lock(lock_);
  if (!w->registered_) return !shut_down_;
  unlink_locked(w);
  self = std::move(w->self_);
  return true;
}

void WaitService::shutdown() {
  std::vector<WaiterPtr> parked;
  {
    std::lock_guard lock(lock_);
    shut_down_ = true;
    while (first_ != nullptr) {
      Waiter* w = first_;
      unlink_locked(w);
      parked.push_back(std::move(w->self_));
    }
  }
  // Destroying a handler destroys the coroutine frames parked in it; their destructors may wake other
  // waiters, which then find the service shut down and leave their handlers alone.
  for (auto& w : parked) {
    w->state_.store(Waiter::kDone, std::memory_order_release);
    w->drop();
  }
}

void WaiterList::remove(const WaiterPtr& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

void WaiterList::wake_all() {
  // A wake never runs a resumption inline, so nothing comes back to this list meanwhile; the list keeps its
  // storage for the next waiter.
  for (auto& w : list_) w->wake();
  list_.clear();
}

void WaiterList::wake_some(std::size_t count) {
  std::size_t woken = 0;
  std::size_t i = 0;
  for (; i < list_.size() && woken < count; ++i) {
    if (list_[i]->wake()) ++woken;
  }
  list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace korva::runtime::detail
