#pragma once

// The wake-up primitive under every wait of the runtime (channels, watch, token, tasks, select).
//
// A coroutine that must wait creates one `Waiter` holding its completion handler and registers it with every
// source it waits on ("subscribe"). A source wakes it from any thread with `wake()`; the resumption goes to
// the waiting coroutine's own executor and never runs inline. It is deferred (asio::defer): woken from a
// thread that runs the same io_context, the coroutine is queued on that thread and resumes as soon as the
// waking handler returns, most often on that same thread, so that a hand-off between two coroutines (a send
// and the receive it completes) costs no wake-up of another thread; woken from any other thread it is
// posted. Only the first wake counts. While the waiter is
// being registered ("arming") a wake is held back and delivered once registration is complete, so the
// coroutine never resumes while its registration is still running on another thread.
//
// Users of the runtime do not touch this header; it is the contract for writing a new select input:
//
//   struct MyBranch {
//     using value_type = ...;
//     bool enabled() const;                  // false: left out of this select
//     bool ready();                          // would take() deliver now? (never consumes)
//     value_type take();                     // consume; only called right after ready() returned true
//     void subscribe(const WaiterPtr& w, const asio::any_io_executor& ex);   // under the source's lock:
//                                            // wake w at once if ready, else remember w
//     void unsubscribe(const WaiterPtr& w);  // forget w (it may already have been woken)
//   };

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace korva::runtime::detail {

class WaitService;

// Tells the processor that the thread spins on a value another thread is to change.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// A lock for sections of a few instructions (a link, a flag) that the threads of a wait take in turn: it
// costs less than a mutex there. Not for sections that may take long or block.
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) cpu_relax();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A waiting coroutine's completion handler and its wake-up state, in one allocation (see make_waiter).
// The io_context's work count needs no raising here: every coroutine runs under co_spawn, whose entry point
// keeps work on its executor tracked for the coroutine's whole life, so io_context::run() does not return
// while a coroutine waits for a foreign thread.
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the waiting coroutine; safe from any thread. Returns true when this call did the wake, false when
  // the waiter had been woken (or aborted) before.
  bool wake() { return finish(false); }
  // Completes the wait with operation_aborted (asio cancellation).
  bool abort();
  bool woken() const { return state_.load(std::memory_order_acquire) >= kPendingWake; }

  // Ends the arming phase; delivers a wake that arrived meanwhile.
  void arm();

 protected:
  explicit Waiter(WaitService* service) : service_(service) {}
  virtual ~Waiter() = default;

 private:
  friend class WaitService;
  static constexpr int kArming = 0;
  static constexpr int kArmed = 1;
  static constexpr int kPendingWake = 2;   // woken while arming
  static constexpr int kPendingAbort = 3;  // aborted while arming
  static constexpr int kDone = 4;

  // Defers the handler to its executor with the given result; consumes the handler.
  virtual void post(std::error_code ec) = 0;
  // Destroys the handler without running it.
  virtual void drop() = 0;

  bool finish(bool aborted);
  void deliver(bool aborted);

  std::atomic<int> state_{kArming};
  WaitService* service_;
  // The service's list of parked waiters, guarded by its lock: the neighbours, and the list's own reference,
  // which keeps a registered waiter alive while shutdown() drops its handler.
  bool registered_ = true;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::shared_ptr<Waiter> self_;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  WaiterFor(Handler h, WaitService* service) : Waiter(service), handler_(std::in_place, std::move(h)) {}

 private:
  void post(std::error_code ec) override {
    auto ex = asio::get_associated_executor(*handler_);
    auto resume = [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); };
    // An io_context's own executor, when it is behind the polymorphic one, takes the handler without the
    // conversions of the polymorphic wrapper.
    if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
      asio::defer(*io, std::move(resume));
    } else {
      asio::defer(ex, std::move(resume));
    }
    drop();
  }
  void drop() override { handler_.reset(); }

  std::optional<Handler> handler_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Keeps every parked handler of one execution context, so that destroying the io_context destroys the
// coroutines parked in runtime waits (as it does for coroutines parked in timers and sockets).
class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~WaitService() override;

  // The service of `ctx`. Asio's registry takes a lock shared by the context's threads at every lookup, so
  // each thread remembers the last one it found; a context that takes the place of a destroyed one at the
  // same address is told apart by the count of services destroyed, which the destroyed one raised.
  static WaitService& of(asio::execution_context& ctx);

  void add(const WaiterPtr& w);
  // Returns false when the waiter was already taken by shutdown(). The caller holds a reference to it.
  bool remove(Waiter* w);

 private:
  void shutdown() override;
  void unlink_locked(Waiter* w);

  static inline std::atomic<std::uint64_t> destroyed_{0};

  SpinLock lock_;            // held by the parking and the waking threads for a link or an unlink
  Waiter* first_ = nullptr;  // the parked waiters, most recent first
  bool shut_down_ = false;
};

// A list of waiters of one source, kept under that source's own lock.
class WaiterList {
 public:
  void add(const WaiterPtr& w) { list_.push_back(w); }
  void remove(const WaiterPtr& w);
  bool empty() const { return list_.empty(); }
  // Wakes and forgets every waiter.
  void wake_all();
  // Wakes waiters from the front until `count` of them were woken by this call (skipping those woken or
  // aborted before), so that no wake-up is spent on a waiter that is gone.
  void wake_some(std::size_t count);

 private:
  std::vector<WaiterPtr> list_;
};

template <class Handler>
WaiterPtr make_waiter(Handler&& handler) {
  using H = std::decay_t<Handler>;
  auto& service =
      WaitService::of(asio::query(asio::get_associated_executor(handler), asio::execution::context));
  auto slot = asio::get_associated_cancellation_slot(handler);
  // From the io thread's cache of freed blocks: a waiter is most often freed on the thread that parks next.
  WaiterPtr w = std::allocate_shared<WaiterFor<H>>(asio::recycling_allocator<WaiterFor<H>>(),
                                                   std::forward<Handler>(handler), &service);
  service.add(w);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
      if (auto p = weak.lock()) p->abort();
    });
  }
  return w;
}

// One wait in its caller's frame: the waiter, the outcome and the branches it was registered with.
struct WaitRecord {
  WaiterPtr waiter;
  std::error_code ec;
  std::uint64_t subscribed = 0;  // bit i: branch i
};

// Registers a waiter with every enabled branch and suspends until one of them wakes it. The caller then
// calls unpark; a coroutine that waits this way needs no frame of its own for the wait:
//
//   WaitRecord record;
//   co_await park(record, branches...);
//   unpark(record, branches...);
template <class... B>
auto park(WaitRecord& record, B&... branches) {
  static_assert(sizeof...(B) <= 64, "park takes at most 64 inputs");
  auto token = asio::redirect_error(asio::use_awaitable, record.ec);
  return asio::async_initiate<decltype(token), void(std::error_code)>(
      [&record, &branches...](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        WaiterPtr w = make_waiter(std::move(handler));
        record.waiter = w;
        std::uint64_t bit = 1;
        (((branches.enabled() ? (branches.subscribe(w, ex), record.subscribed |= bit) : 0), bit <<= 1), ...);
        // Registration is complete: from here on the coroutine may resume on another thread at any moment,
        // so nothing of its frame is touched after arm().
        w->arm();
      },
      token);
}

// Forgets the waiter in every branch it was registered with; throws asio::system_error(operation_aborted)
// when the coroutine was cancelled through asio.
template <class... B>
void unpark(const WaitRecord& record, B&... branches) {
  std::uint64_t bit = 1;
  ((((record.subscribed & bit) != 0 ? branches.unsubscribe(record.waiter) : void()), bit <<= 1), ...);
  if (record.ec) throw std::system_error(record.ec);
}

// Suspends until one of the enabled branches wakes the waiter; then forgets the waiter in every branch.
// Throws asio::system_error(operation_aborted) when the coroutine is cancelled through asio.
template <class... B>
asio::awaitable<void> wait_any(B&... branches) {
  WaitRecord record;
  co_await park(record, branches...);
  unpark(record, branches...);
}

}  // namespace korva::runtime::detail
