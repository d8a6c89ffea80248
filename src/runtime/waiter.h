#pragma once

// The wake-up primitive under every wait of the runtime (channels, watch, token, tasks, select).
//
// A coroutine that must wait creates one `Waiter` and registers it with every source it waits on
// ("subscribe"), then suspends; the waiter holds the suspended coroutine. A source wakes it from any thread
// with `wake()`; the resumption goes to the waiting coroutine's own executor and never runs inline. It is
// deferred: woken from a thread that runs the same io_context, the coroutine is queued on that thread and
// resumes as soon as the waking handler returns, most often on that same thread, so that a hand-off between
// two coroutines (a send and the receive it completes) costs no wake-up of another thread; woken from any
// other thread it is posted. Only the first wake counts. While the waiter is being registered ("arming") a
// wake is held back, so the coroutine never resumes while its registration is still running; a wake that
// came in by the end of the registration lets the coroutine go on at once, without suspending.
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
#include <asio/awaitable.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/version.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace korva::runtime::detail {

class WaitService;
class WaiterPtr;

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

// A runtime wait suspends its asio coroutine (asio::awaitable on the default executor type) through the
// awaitable's own suspension hook, the one use_awaitable builds its operations on: park() receives the
// waiting frame and the waiter takes its awaitable thread (the coroutine's stack of frames) over, without
// an operation frame, a completion handler or an executor copy of its own per wait.
// That hook and the awaitable thread are Asio's own internals, read from the version below: another version
// must be checked against them before it is built.
static_assert(ASIO_VERSION == 102201, "the runtime's waits use Asio 1.22.1's coroutine internals");
using CoroExecutor = asio::any_io_executor;
using CoroFrame = asio::detail::awaitable_frame_base<CoroExecutor>;
using CoroThread = asio::detail::awaitable_thread<CoroExecutor>;

// The awaitable thread that runs `frame` now.
CoroThread* running_thread(CoroFrame* frame);
// Whether that thread was cancelled through asio and asks for the cancellation to be thrown at its next
// wait (asio's own waits throw it at co_await then).
bool cancelled_before_wait(CoroThread* thread);

// A suspended coroutine: its awaitable thread and the frame that waits on top of it. Calling it resumes the
// coroutine on the calling thread.
class Resumption : public CoroThread {
 public:
  Resumption(CoroThread* thread, CoroFrame* frame) : CoroThread(std::move(*thread)), frame_(frame) {}
  Resumption(Resumption&&) noexcept = default;
  void operator()() {
    frame_->attach_thread(this);
    frame_->clear_cancellation_slot();
    this->pump();
  }

 private:
  CoroFrame* frame_;
};

// A waiting coroutine's wake-up state, counted by WaiterPtr. The io_context's work count needs no raising
// here: every coroutine runs under co_spawn, whose entry point keeps work on its executor tracked for the
// coroutine's whole life, so io_context::run() does not return while a coroutine waits for a foreign
// thread. Woken, a coroutine on an io_context's own executor is queued on that io_context as the waiter
// itself, an operation of the io_context's scheduler, so that a wake allocates nothing; on any other
// executor its resumption is deferred there.
class Waiter final : private asio::detail::scheduler_operation {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the waiting coroutine; safe from any thread. Returns true when this call did the wake, false when
  // the waiter had been woken (or aborted) before.
  bool wake() { return finish(false); }
  // Completes the wait with operation_aborted (asio cancellation).
  bool abort() { return finish(true); }
  bool woken() const { return state_.load(std::memory_order_acquire) >= kPendingWake; }

  // For park(): a waiter in its arming phase (wakes are held back), whose outcome goes to *outcome.
  static WaiterPtr make(std::error_code* outcome);
  // Ends the arming phase of the coroutine waiting in `frame` on `thread`, whose executor is `ex`. A wake
  // that came in meanwhile lets the coroutine go on at once, still attached to its thread: then false.
  // Otherwise the waiter takes the thread over and true is returned; from then on any wake may resume the
  // coroutine on another thread, so the caller touches nothing of the frame or of the waiter any more.
  bool suspend(CoroFrame* frame, CoroThread* thread, const CoroExecutor& ex);

 private:
  friend class WaiterPtr;
  friend class WaitService;
  static constexpr int kArming = 0;
  static constexpr int kArmed = 1;
  static constexpr int kPendingWake = 2;   // woken while arming
  static constexpr int kPendingAbort = 3;  // aborted while arming
  static constexpr int kDone = 4;

  explicit Waiter(std::error_code* outcome);
  ~Waiter() = default;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }
  static void destroy(Waiter* w) noexcept;

  bool finish(bool aborted);
  void deliver(bool aborted);
  // The scheduler runs (owner set) or destroys (owner null) the queued waiter.
  static void complete(void* owner, asio::detail::scheduler_operation* op, const std::error_code&,
                       std::size_t);
  // Destroys the suspended coroutine without resuming it and gives up the reference its suspension held.
  void drop();

  std::atomic<int> state_{kArming};
  // The references: the waiting frame's record, each source that remembers the waiter, the cancellation
  // slot's handler, and one for the suspension while the waiter holds the coroutine.
  std::atomic<std::uint32_t> refs_{1};
  std::error_code* outcome_;
  std::optional<Resumption> resumption_;
  WaitService* service_ = nullptr;
  bool direct_ = false;  // queued on the io_context's scheduler itself
  // The service's list of suspended waiters, guarded by its lock.
  bool registered_ = false;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// A counted reference to a waiter; copied and released from any thread.
class WaiterPtr {
 public:
  WaiterPtr() = default;
  WaiterPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a smart pointer from nullptr
  WaiterPtr(const WaiterPtr& other) : w_(other.w_) {
    if (w_ != nullptr) w_->add_ref();
  }
  WaiterPtr(WaiterPtr&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
  WaiterPtr& operator=(WaiterPtr other) noexcept {
    std::swap(w_, other.w_);
    return *this;
  }
  ~WaiterPtr() {
    if (w_ != nullptr) w_->release();
  }

  Waiter* get() const { return w_; }
  Waiter* operator->() const { return w_; }
  Waiter& operator*() const { return *w_; }
  explicit operator bool() const { return w_ != nullptr; }
  void reset() { WaiterPtr().swap(*this); }
  void swap(WaiterPtr& other) noexcept { std::swap(w_, other.w_); }
  friend bool operator==(const WaiterPtr& a, const WaiterPtr& b) { return a.w_ == b.w_; }

 private:
  friend class Waiter;
  explicit WaiterPtr(Waiter* adopted) : w_(adopted) {}
  Waiter* w_ = nullptr;
};

// Keeps every suspended coroutine of one execution context, so that destroying the io_context destroys the
// coroutines parked in runtime waits (as it does for coroutines parked in timers and sockets).
class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx);
  ~WaitService() override;

  // The service of `ctx`. Asio's registry takes a lock shared by the context's threads at every lookup, so
  // each thread remembers the last one it found; a context that takes the place of a destroyed one at the
  // same address is told apart by the count of services destroyed, which the destroyed one raised.
  static WaitService& of(asio::execution_context& ctx);

  // Returns false when the service is shut down already.
  bool add(Waiter* w);
  // Returns false when the waiter was already taken by shutdown().
  bool remove(Waiter* w);
  // The io_context's scheduler, when the context is an io_context.
  asio::detail::io_context_impl* scheduler() const { return scheduler_; }

 private:
  void shutdown() override;
  void unlink_locked(Waiter* w);

  static inline std::atomic<std::uint64_t> destroyed_{0};

  asio::detail::io_context_impl* scheduler_ = nullptr;
  SpinLock lock_;            // held by the parking and the waking threads for a link or an unlink
  Waiter* first_ = nullptr;  // the suspended waiters, most recent first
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
  // Runs once the coroutine has suspended; it goes on at once unless the waiter took its thread over.
  return [&record, &branches...](CoroFrame* frame) -> CoroThread* {
    CoroThread* thread = running_thread(frame);
    if (cancelled_before_wait(thread)) {
      record.ec = std::error_code(asio::error::operation_aborted);
      return nullptr;
    }
    const CoroExecutor ex = thread->get_executor();
    record.waiter = Waiter::make(&record.ec);
    const WaiterPtr& w = record.waiter;
    std::uint64_t bit = 1;
    (((branches.enabled() ? (branches.subscribe(w, ex), record.subscribed |= bit) : 0), bit <<= 1), ...);
    (void)w->suspend(frame, thread, ex);
    return nullptr;
  };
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
