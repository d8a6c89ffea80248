#pragma once

// Bounded multi-producer, single-consumer channel.
//
// clang-format off
//   auto [tx, rx] = runtime::make_channel<Job>(1000);   // capacity 1 .. 4294967295, grown on demand
//   auto tx2 = tx;                                        // senders are copied freely
//   if (auto r = co_await tx.send(job); !r) ...           // waits for room; r.error() == SendError::Closed
//   auto r = tx.try_send(job);                            // any thread, never blocks: Full or Closed
//   if (!r) drop(r.error(), std::move(r.rejected()));     // the element comes back on failure
//   std::optional<Job> j = co_await rx.recv();            // nullopt: closed and everything delivered
//   std::size_t n = co_await rx.recv_many(batch, 1000);   // appends 1..1000 elements; 0: closed and drained
//   rx.len();                                             // elements waiting
// clang-format on
//
// The channel closes for the receiver when the last Sender is gone; the receiver still gets every element
// that was queued before. When the Receiver is gone, senders get Closed (and their element back), and
// whatever was queued is dropped. Every member is thread-safe; a Receiver is used by one coroutine at a time.
// Waiting senders are served in order as room appears: room that frees up goes to the longest-waiting send,
// and a new send or try_send does not overtake a waiting one (try_send reports Full while any send waits).
// In a select, use rx.on_recv() and rx.on_recv_many(v, n); a losing branch consumes nothing.
// A send or try_send that finds room takes no lock (channel_queue.h); elements must move without throwing.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/channel_queue.h"
#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

enum class SendError {
  Full,    // no room (only from try_send)
  Closed,  // the receiver is gone
};

inline const char* to_string(SendError e) { return e == SendError::Full ? "channel full" : "channel closed"; }

// Outcome of a send: success, or the reason and the element handed back.
template <class T>
class [[nodiscard]] SendResult {
 public:
  SendResult() = default;
  SendResult(SendError error, T value) : error_(error), rejected_(std::move(value)) {}

  bool ok() const { return !rejected_.has_value(); }
  explicit operator bool() const { return ok(); }
  SendError error() const { return error_; }
  // The element that was not sent; only when !ok().
  T& rejected() { return *rejected_; }

 private:
  SendError error_ = SendError::Closed;
  std::optional<T> rejected_;
};

namespace detail {

// A send waiting for room. It holds its element so that room is handed to waiting sends in arrival order:
// whoever serves the waiting sends moves the element into the queue itself, and no later send can take that
// room first.
template <class T>
struct PendingSend {
  std::optional<T> value;  // moved into the queue when `delivered`
  bool delivered = false;
  WaiterPtr waiter;  // the waiting coroutine, while it waits
};

// A send that finds room and no waiting send goes into the lock-free queue without taking the lock; the lock
// guards the waiting sends, the receiver's waiter and the end of the receiver. A producer takes it after its
// write only when its reservation found the receiver parked.
template <class T>
struct ChannelState {
  using Queue = ChannelQueue<T>;
  using Reserve = typename Queue::Reserve;

  explicit ChannelState(std::size_t cap) : queue(cap) {}

  Queue queue;
  alignas(kCacheLine) std::atomic<std::size_t> senders{1};
  alignas(kCacheLine) std::mutex mutex;
  bool receiver_alive = true;                           // under the lock
  WaiterList receiver_waiter;                           // at most one: the receiving coroutine
  std::deque<std::shared_ptr<PendingSend<T>>> pending;  // sends waiting for room, in arrival order
  // Whether receiver_waiter holds the receiver, written under the lock: a receiver woken through the
  // channel finds it false and need not take the lock to forget its waiter.
  std::atomic<bool> receiver_listed{false};

  // Queues the element if there is room and no send waits; `value` is left alone otherwise. Any thread,
  // without the lock.
  Reserve try_push(T& value) {
    typename Queue::Ticket ticket;
    const Reserve r = queue.reserve(ticket, false);
    if (r != Reserve::Ok) return r;
    queue.write(ticket, std::move(value));
    if (ticket.wake_receiver) {
      std::lock_guard lock(mutex);
      unpark_receiver_locked();
    }
    return r;
  }

  // Clears the parked flag and wakes the receiver if it waits.
  void unpark_receiver_locked() {
    queue.unpark();
    receiver_waiter.wake_all();
    receiver_listed.store(false, std::memory_order_release);
  }

  // Under the lock: a send begins to wait; it is served at once if there is room.
  void add_pending_locked(std::shared_ptr<PendingSend<T>> p) {
    pending.push_back(std::move(p));
    if (pending.size() == 1) queue.set_waiting();
    serve_locked();
  }

  // Under the lock: the waiting sends fill the room there is, in their order.
  void serve_locked() {
    bool served = false;
    while (!pending.empty()) {
      PendingSend<T>& p = *pending.front();
      typename Queue::Ticket ticket;
      if (queue.reserve(ticket, true) != Reserve::Ok) break;  // full, or the receiver is gone
      queue.write(ticket, std::move(*p.value));
      p.value.reset();
      p.delivered = true;
      if (p.waiter) p.waiter->wake();
      pending.pop_front();
      served = true;
    }
    if (pending.empty()) queue.clear_waiting();
    if (served && !receiver_waiter.empty()) unpark_receiver_locked();
  }

  void forget_locked(const std::shared_ptr<PendingSend<T>>& p) {
    auto it = std::find(pending.begin(), pending.end(), p);
    if (it != pending.end()) pending.erase(it);
    if (pending.empty()) queue.clear_waiting();
  }

  // Consumer side. Either an element is queued or every sender is gone (the senders count is read first:
  // seeing it at zero makes every element queued before visible).
  bool receivable() {
    const bool closed = senders.load(std::memory_order_acquire) == 0;
    return queue.front_or_wait() != nullptr || closed;
  }

  // Under the lock, for the receiver's waiter: true when it must not sleep (see ChannelQueue::park).
  bool receivable_or_park_locked() { return senders.load(std::memory_order_acquire) == 0 || !queue.park(); }

  std::optional<T> take_one() {
    T* front = queue.front_or_wait();
    if (front == nullptr) return std::nullopt;
    std::optional<T> v(std::move(*front));
    queue.pop();
    after_take();
    return v;
  }

  std::size_t take_many(std::vector<T>& out, std::size_t limit) {
    std::size_t n = 0;
    for (T* front = queue.front_or_wait(); front != nullptr && n < limit; front = queue.front()) {
      out.push_back(std::move(*front));
      queue.pop();
      ++n;
    }
    if (n > 0) after_take();
    return n;
  }

  // The room just made goes to the waiting sends first.
  void after_take() {
    queue.publish_taken();
    if (!queue.waiting()) return;
    std::lock_guard lock(mutex);
    serve_locked();
  }

  // Under the lock, once the queue is closed: moves out what is queued, waiting for writes under way.
  void drain_locked(std::vector<T>& dropped) {
    while (T* front = queue.front_or_wait()) {
      dropped.push_back(std::move(*front));
      queue.pop();
    }
    queue.publish_taken();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the element, waiting while the channel is full or earlier sends wait. Fails only with Closed.
  // A send cancelled through asio before its element was queued takes the element with it.
  asio::awaitable<SendResult<T>> send(T value) {
    using Reserve = typename detail::ChannelState<T>::Reserve;
    const Reserve r = state_->try_push(value);
    if (r == Reserve::Ok) co_return SendResult<T>();
    if (r == Reserve::Closed) co_return SendResult<T>(SendError::Closed, std::move(value));
    auto pending = std::make_shared<detail::PendingSend<T>>();
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) co_return SendResult<T>(SendError::Closed, std::move(value));
      pending->value.emplace(std::move(value));
      state_->add_pending_locked(pending);
      if (pending->delivered) co_return SendResult<T>();
    }
    // Leaves the queue of waiting sends however this frame ends (also when its io_context is destroyed).
    PendingGuard guard(state_, pending);
    DeliveredBranch delivered{state_.get(), pending.get()};
    try {
      co_await detail::wait_any(delivered);
    } catch (const std::system_error&) {
      std::lock_guard lock(state_->mutex);
      if (!pending->delivered) throw;  // cancelled while waiting: nothing was queued
    }
    std::lock_guard lock(state_->mutex);
    if (pending->delivered) co_return SendResult<T>();
    co_return SendResult<T>(SendError::Closed, std::move(*pending->value));  // the receiver is gone
  }

  // Queues the element if there is room that no waiting send is owed; never waits. Safe from any thread,
  // including non-Asio threads.
  SendResult<T> try_send(T value) {
    using Reserve = typename detail::ChannelState<T>::Reserve;
    switch (state_->try_push(value)) {
      case Reserve::Ok:
        return SendResult<T>();
      case Reserve::Closed:
        return SendResult<T>(SendError::Closed, std::move(value));
      case Reserve::Full:
      case Reserve::Waiting:
        break;
    }
    return SendResult<T>(SendError::Full, std::move(value));
  }

  // True when the receiver is gone.
  bool is_closed() const { return state_->queue.closed(); }
  std::size_t len() const { return static_cast<std::size_t>(state_->queue.size()); }
  std::size_t capacity() const { return static_cast<std::size_t>(state_->queue.capacity()); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  // Wait input of a waiting send: ready once its element was queued or the receiver is gone.
  struct DeliveredBranch {
    detail::ChannelState<T>* s;
    detail::PendingSend<T>* p;
    bool enabled() const { return true; }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(s->mutex);
      if (p->delivered || !s->receiver_alive) {
        w->wake();
      } else {
        p->waiter = w;
      }
    }
    void unsubscribe(const detail::WaiterPtr&) {
      std::lock_guard lock(s->mutex);
      p->waiter.reset();
    }
  };

  struct PendingGuard {
    std::shared_ptr<detail::ChannelState<T>> s;
    std::shared_ptr<detail::PendingSend<T>> p;
    PendingGuard(std::shared_ptr<detail::ChannelState<T>> state, std::shared_ptr<detail::PendingSend<T>> send)
        : s(std::move(state)), p(std::move(send)) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
      std::lock_guard lock(s->mutex);
      if (!p->delivered) s->forget_locked(p);
    }
  };

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(state_->mutex);
    state_->unpark_receiver_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Select input delivering std::optional<T>: an element, or nullopt once closed and drained.
  class RecvBranch {
   public:
    using value_type = std::optional<T>;
    explicit RecvBranch(detail::ChannelState<T>* s) : s_(s) {}
    bool enabled() const { return true; }
    bool ready() { return s_->receivable(); }
    value_type take() { return s_->take_one(); }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(s_->mutex);
      if (s_->receivable_or_park_locked()) {
        if (s_->receiver_waiter.empty()) s_->unpark_receiver_locked();
        w->wake();
      } else {
        s_->receiver_waiter.add(w);
        s_->receiver_listed.store(true, std::memory_order_relaxed);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      // Not listed: whoever woke it took it out of the list and cleared the parked flag (in that order,
      // before the flag below, so both are seen here).
      if (!s_->receiver_listed.load(std::memory_order_acquire)) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_waiter.remove(w);
      if (s_->receiver_waiter.empty()) s_->unpark_receiver_locked();
    }

   protected:
    detail::ChannelState<T>* s_;
  };

  // Select input moving up to `limit` elements into `out`, delivering the count (0: closed and drained).
  class RecvManyBranch : public RecvBranch {
   public:
    using value_type = std::size_t;
    RecvManyBranch(detail::ChannelState<T>* s, std::vector<T>* out, std::size_t limit)
        : RecvBranch(s), out_(out), limit_(limit) {}
    bool ready() { return limit_ == 0 || RecvBranch::ready(); }
    value_type take() { return limit_ == 0 ? 0 : this->s_->take_many(*out_, limit_); }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor& ex) {
      if (limit_ == 0) {
        w->wake();
      } else {
        RecvBranch::subscribe(w, ex);
      }
    }

   private:
    std::vector<T>* out_;
    std::size_t limit_;
  };

  RecvBranch on_recv() { return RecvBranch(state_.get()); }
  RecvManyBranch on_recv_many(std::vector<T>& out, std::size_t limit) {
    return RecvManyBranch(state_.get(), &out, limit);
  }

  // The next element; nullopt once every sender is gone and everything queued was delivered.
  asio::awaitable<std::optional<T>> recv() { return detail::wait_one(on_recv()); }

  // Appends up to `limit` elements to `out`, waiting until there is at least one; returns how many.
  // 0 means closed and drained (or a limit of 0).
  asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    return detail::wait_one(on_recv_many(out, limit));
  }

  // An element if one is queued now.
  std::optional<T> try_recv() { return state_->take_one(); }

  std::size_t len() const { return static_cast<std::size_t>(state_->queue.size()); }
  std::size_t capacity() const { return static_cast<std::size_t>(state_->queue.capacity()); }
  // True when every sender is gone (elements may still be queued).
  bool is_closed() const { return state_->senders.load(std::memory_order_acquire) == 0; }
  // True when every sender is gone and nothing is left to receive.
  bool is_terminated() const { return is_closed() && state_->queue.front() == nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // Closes the queue, so that no send queues from here on, and drops what was queued (after the lock).
  void release() {
    if (!state_) return;
    std::vector<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.close();
    state_->drain_locked(dropped);
    for (auto& p : state_->pending) {
      if (p->waiter) p->waiter->wake();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` elements (1 .. 4294967295). Storage grows with use.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0 || capacity > UINT32_MAX)
    throw std::invalid_argument("channel capacity must be 1 .. 4294967295");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(std::move(s))};
}

}  // namespace korva::runtime
