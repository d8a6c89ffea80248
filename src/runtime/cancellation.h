#pragma once

// A cancellation token shared by copies (the process's shutdown signal is one).
//
// clang-format off
//   runtime::CancellationToken token;
//   auto copy = token;                // same token
//   token.cancel();                   // any thread, also a signal-handling thread; repeated calls change
//                                     // nothing
//   token.is_cancelled();
//   co_await copy.cancelled();        // returns at once when already cancelled
//   co_await runtime::select(copy.on_cancelled(), ...);   // delivers runtime::Cancelled{}
// clang-format on

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

struct Cancelled {};

class CancellationToken {
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    detail::WaiterList waiters;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    state_->waiters.wake_all();
  }
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  class CancelledBranch {
   public:
    using value_type = Cancelled;
    explicit CancelledBranch(const CancellationToken& t) : state_(t.state_) {}
    bool enabled() const { return true; }
    bool ready() { return state_->cancelled.load(std::memory_order_acquire); }
    value_type take() { return {}; }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.load(std::memory_order_relaxed)) {
        w->wake();
      } else {
        state_->waiters.add(w);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(w);
    }

   private:
    std::shared_ptr<State> state_;
  };

  CancelledBranch on_cancelled() const { return CancelledBranch(*this); }
  asio::awaitable<void> cancelled() const { co_await detail::wait_one(on_cancelled()); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korva::runtime
