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

#include <algorithm>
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
// the receiver moves the element into the queue itself, and no later send can take that room first.
template <class T>
struct PendingSend {
  std::optional<T> value;  // moved into the queue when `delivered`
  bool delivered = false;
  WaiterPtr waiter;  // the waiting coroutine, while it waits
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterList receiver_waiter;                           // at most one: the receiving coroutine
  std::deque<std::shared_ptr<PendingSend<T>>> pending;  // sends waiting for room, in arrival order

  bool closed_for_receiver() const { return senders == 0; }
  bool receivable() const { return !queue.empty() || closed_for_receiver(); }
  // A new element may go straight into the queue: there is room and no earlier send is waiting for it.
  bool has_free_room() const { return queue.size() < capacity && pending.empty(); }

  // Called under the lock after elements left the queue: the waiting sends fill the room in their order.
  void after_take() {
    while (!pending.empty() && queue.size() < capacity) {
      PendingSend<T>& p = *pending.front();
      queue.push_back(std::move(*p.value));
      p.value.reset();
      p.delivered = true;
      if (p.waiter) p.waiter->wake();
      pending.pop_front();
    }
  }

  // Under the lock: moves up to `limit` elements into `out`. When that is everything queued (a receiver that
  // keeps up), the queue is swapped into `all` instead, for append() after the lock is released: senders on
  // other threads then find the lock free instead of waiting while hundreds of elements move and the
  // queue's blocks are freed.
  std::size_t take_many(std::vector<T>& out, std::size_t limit, std::deque<T>& all) {
    const std::size_t n = std::min(limit, queue.size());
    out.reserve(out.size() + n);
    if (n == queue.size()) {
      all.swap(queue);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    after_take();
    return n;
  }

  // Without the lock: the rest of a take_many.
  static void append(std::vector<T>& out, std::deque<T>& all) {
    for (T& v : all) out.push_back(std::move(v));
  }

  void forget(const std::shared_ptr<PendingSend<T>>& p) {
    auto it = std::find(pending.begin(), pending.end(), p);
    if (it != pending.end()) pending.erase(it);
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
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
    std::shared_ptr<detail::PendingSend<T>> pending;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) co_return SendResult<T>(SendError::Closed, std::move(value));
      if (state_->has_free_room()) {
        push_locked(std::move(value));
        co_return SendResult<T>();
      }
      pending = std::make_shared<detail::PendingSend<T>>();
      pending->value.emplace(std::move(value));
      state_->pending.push_back(pending);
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
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendResult<T>(SendError::Closed, std::move(value));
    if (!state_->has_free_room()) return SendResult<T>(SendError::Full, std::move(value));
    push_locked(std::move(value));
    return SendResult<T>();
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }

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
      if (!p->delivered) s->forget(p);
    }
  };

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void push_locked(T value) {
    state_->queue.push_back(std::move(value));
    state_->receiver_waiter.wake_all();
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiter.wake_all();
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
    bool ready() {
      std::lock_guard lock(s_->mutex);
      return s_->receivable();
    }
    value_type take() {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      value_type v(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->after_take();
      return v;
    }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(s_->mutex);
      if (s_->receivable()) {
        w->wake();
      } else {
        s_->receiver_waiter.add(w);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      std::lock_guard lock(s_->mutex);
      s_->receiver_waiter.remove(w);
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
    value_type take() {
      if (limit_ == 0) return 0;
      std::deque<T> all;
      std::size_t n = 0;
      {
        std::lock_guard lock(this->s_->mutex);
        n = this->s_->take_many(*out_, limit_, all);
      }
      this->s_->append(*out_, all);
      return n;
    }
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
  asio::awaitable<std::optional<T>> recv() {
    if (auto v = try_recv()) co_return v;
    co_return co_await detail::wait_one(on_recv());
  }

  // Appends up to `limit` elements to `out`, waiting until there is at least one; returns how many.
  // 0 means closed and drained (or a limit of 0).
  asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    // What is queued now is taken under one lock, without a wait.
    if (limit == 0) co_return 0;
    std::deque<T> all;
    std::optional<std::size_t> taken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivable()) taken = state_->take_many(out, limit, all);
    }
    if (taken) {
      state_->append(out, all);
      co_return *taken;
    }
    co_return co_await detail::wait_one(on_recv_many(out, limit));
  }

  // An element if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->after_take();
    return v;
  }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }
  // True when every sender is gone (elements may still be queued).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_receiver();
  }
  // True when every sender is gone and nothing is left to receive.
  bool is_terminated() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_receiver() && state_->queue.empty();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      for (auto& p : state_->pending) {
        if (p->waiter) p->waiter->wake();
      }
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
