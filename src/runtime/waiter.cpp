#include "runtime/waiter.h"

#include <algorithm>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/recycling_allocator.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>

namespace korva::runtime::detail {

namespace {

// The frame's running thread is kept from its users; a class derived from the frame may name it.
struct FrameAccess : CoroFrame {
  static CoroThread* thread(CoroFrame* frame) { return frame->*(&FrameAccess::attached_thread_); }
};

// From the io thread's cache of freed blocks: a waiter is most often freed on the thread that parks next.
using WaiterAllocator = asio::recycling_allocator<Waiter>;

// Holds the waiter while the cancellation slot of its coroutine may call it.
struct CancelWait {
  WaiterPtr waiter;
  void operator()(asio::cancellation_type) const { waiter->abort(); }
};

// The io_context's own executor behind the polymorphic one, if that is what it holds. (The polymorphic
// executor's target() casts without looking at the type, so the type is compared first.)
const asio::io_context::executor_type* io_executor(const CoroExecutor& ex) {
  if (ex.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  return ex.target<asio::io_context::executor_type>();
}

}  // namespace

CoroThread* running_thread(CoroFrame* frame) { return FrameAccess::thread(frame); }

bool cancelled_before_wait(CoroThread* thread) {
  return thread->throw_if_cancelled() &&
         thread->get_cancellation_state().cancelled() != asio::cancellation_type::none;
}

Waiter::Waiter(std::error_code* outcome) : scheduler_operation(&Waiter::complete), outcome_(outcome) {}

WaiterPtr Waiter::make(std::error_code* outcome) {
  Waiter* w = WaiterAllocator().allocate(1);
  return WaiterPtr(new (w) Waiter(outcome));
}

void Waiter::destroy(Waiter* w) noexcept {
  w->~Waiter();
  WaiterAllocator().deallocate(w, 1);
}

bool Waiter::suspend(CoroFrame* frame, CoroThread* thread, const CoroExecutor& ex) {
  if (state_.load(std::memory_order_acquire) != kArming) {
    // Woken while its sources were being registered: it need not sleep at all.
    if (state_.exchange(kDone, std::memory_order_acq_rel) == kPendingAbort) {
      *outcome_ = std::error_code(asio::error::operation_aborted);
    }
    return false;
  }
  const auto* io = io_executor(ex);
  service_ = &WaitService::of(io != nullptr ? static_cast<asio::execution_context&>(io->context())
                                            : asio::query(ex, asio::execution::context));
  direct_ = io != nullptr && service_->scheduler() != nullptr;
  (void)frame->detach_thread();
  resumption_.emplace(thread, frame);
  add_ref();  // the suspension's
  if (!service_->add(this)) {
    // The io_context is being destroyed: it destroys the coroutine instead of resuming it.
    state_.store(kDone, std::memory_order_release);
    drop();
    return true;
  }
  if (auto slot = resumption_->get_cancellation_slot(); slot.is_connected()) {
    add_ref();
    slot.assign(CancelWait{WaiterPtr(this)});
  }
  int state = kArming;
  if (state_.compare_exchange_strong(state, kArmed, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return true;
  }
  // A wake came in after the look above: it goes through the io_context as any other.
  state_.store(kDone, std::memory_order_release);
  deliver(state == kPendingAbort);
  return true;
}

bool Waiter::finish(bool aborted) {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state >= kPendingWake) return false;
    // While arming, only record the outcome: the end of the arming takes it.
    const int next = state == kArmed ? kDone : (aborted ? kPendingAbort : kPendingWake);
    if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_acquire))
      break;
  }
  if (state == kArmed) deliver(aborted);
  return true;
}

void Waiter::deliver(bool aborted) {
  if (!service_->remove(this)) return;  // the io_context is being destroyed; its shutdown owns the coroutine
  if (aborted) *outcome_ = std::error_code(asio::error::operation_aborted);
  if (direct_) {
    service_->scheduler()->post_immediate_completion(this, true);
    return;
  }
  Resumption resume(std::move(*resumption_));
  resumption_.reset();
  const CoroExecutor ex = resume.get_executor();
  asio::defer(ex, std::move(resume));
  release();
}

void Waiter::complete(void* owner, asio::detail::scheduler_operation* op, const std::error_code&,
                      std::size_t) {
  auto* w = static_cast<Waiter*>(op);
  Resumption resume(std::move(*w->resumption_));
  w->resumption_.reset();
  w->release();
  // Destroyed unrun (the io_context goes away), the resumption destroys the coroutine's frames instead.
  if (owner != nullptr) resume();
}

void Waiter::drop() {
  resumption_.reset();
  release();
}

WaitService::WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
  // An io_context (and a thread pool) runs on a scheduler service; waiters of coroutines on an io_context's
  // own executor are queued there.
  if (asio::has_service<asio::detail::io_context_impl>(ctx)) {
    scheduler_ = &asio::use_service<asio::detail::io_context_impl>(ctx);
  }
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

bool WaitService::add(Waiter* w) {
  std::lock_guard lock(lock_);
  if (shut_down_) return false;
  w->next_ = first_;
  if (first_ != nullptr) first_->prev_ = w;
  first_ = w;
  w->registered_ = true;
  return true;
}

void WaitService::unlink_locked(Waiter* w) {
  (w->prev_ == nullptr ? first_ : w->prev_->next_) = w->next_;
  if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
  w->prev_ = nullptr;
  w->next_ = nullptr;
  w->registered_ = false;
}

bool WaitService::remove(Waiter* w) {
  std::lock_guard lock(lock_);
  if (!w->registered_) return false;
  unlink_locked(w);
  return true;
}

void WaitService::shutdown() {
  std::vector<Waiter*> parked;
  {
    std::lock_guard lock(lock_);
    shut_down_ = true;
    while (first_ != nullptr) {
      Waiter* w = first_;
      unlink_locked(w);
      parked.push_back(w);
    }
  }
  // Destroying a coroutine destroys its frames; their destructors may wake other waiters, which then find
  // the service shut down and leave their coroutines alone.
  for (Waiter* w : parked) {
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
