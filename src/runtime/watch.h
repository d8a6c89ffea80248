#pragma once

// Single-value watch channel: one producer replaces a value, any number of receivers read the latest one.
//
// clang-format off
//   auto [tx, rx] = runtime::make_watch<Metrics>(Metrics{});
//   tx.send(m);                                   // replace and wake every receiver
//   tx.send_if_changed(m);                        // only when m != current (no wake-up otherwise)
//   tx.send_if_modified([](Metrics& v) { ...; return changed; });
//   auto rx2 = tx.subscribe();                    // or copy a receiver; a new receiver has seen the
//                                                 // current value
//   Metrics now = rx.get();                       // copy of the current value
//   { auto ref = rx.borrow(); use(ref->field); }  // read under the lock; never hold it across co_await
//   bool alive = co_await rx.changed();           // waits for a value this receiver has not seen;
//                                                 // false once the sender is gone and nothing new is left
//   std::optional<Metrics> hit = co_await rx.wait_for([](const Metrics& v) { return v.zombies >= 20; });
//                                                 // tests the current value, then each new one;
//                                                 // nullopt: sender gone
// clang-format on
//
// Receivers see whole values, the latest one, not every intermediate one. Every member is thread-safe; one
// receiver object is used by one coroutine at a time. In a select, use rx.on_changed() (delivers bool as
// changed() does, and marks the value seen only when taken).
//
// A wait_for sleeps until a value its predicate holds for is sent: the sender tests each new value for the
// waiting receiver, under the channel's lock, so that values that do not match wake nobody (a watcher of a
// value that changes often costs nothing until its condition comes). The predicate therefore also runs on
// the sender's thread while the receiver waits: it may read only the value and what stays unchanged while
// the receiver waits, and must not block. One that throws there counts as a match, so that the throw
// happens again in the receiver's own call; the send is not disturbed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaiterList waiters;
  // The waits of wait_for, each woken only by a value its predicate holds for, or by the sender going.
  struct Match {
    WaiterPtr waiter;
    bool (*holds)(void* pred, const T& value) noexcept;
    void* pred;
    // The wait's own flag, cleared once the entry is taken out here (the last touch of the wait), so that a
    // woken wait need not take the lock to take it out itself.
    std::atomic<bool>* listed;
  };
  std::vector<Match> matches;

  // Under the lock, after a new value.
  void wake_locked() {
    waiters.wake_all();
    std::erase_if(matches, [this](const Match& m) {
      if (!m.holds(m.pred, value)) return false;
      m.waiter->wake();
      m.listed->store(false, std::memory_order_release);
      return true;
    });
  }
  // Under the lock, once the sender is gone.
  void wake_every_locked() {
    waiters.wake_all();
    for (const Match& m : matches) {
      m.waiter->wake();
      m.listed->store(false, std::memory_order_release);
    }
    matches.clear();
  }

  template <class Pred>
  static bool holds(void* pred, const T& value) noexcept {
    try {
      return (*static_cast<Pred*>(pred))(value);
    } catch (...) {
      return true;  // the receiver's own test throws it again
    }
  }
};

}  // namespace detail

// Read access to the current value; holds the channel's lock while it lives.
template <class T>
class WatchRef {
 public:
  WatchRef(std::unique_lock<std::mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_every_locked();
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    send_if_modified([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  // Replaces the value only when it differs from the current one; returns whether it did.
  bool send_if_changed(const T& value) {
    return send_if_modified([&](T& v) {
      if (v == value) return false;
      v = value;
      return true;
    });
  }

  // Calls modify(T&) under the lock; when it returns true, the value counts as new and receivers are woken.
  template <class F>
  bool send_if_modified(F&& modify) {
    std::lock_guard lock(state_->mutex);
    if (!modify(state_->value)) return false;
    ++state_->version;
    state_->wake_locked();
    return true;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(state_->mutex), &state_->value); }

  // A new receiver, which counts the current value as seen.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // Select input delivering bool: true for a value not seen yet (now marked seen), false when the sender is
  // gone and nothing new is left.
  class ChangedBranch {
   public:
    using value_type = bool;
    explicit ChangedBranch(WatchReceiver* r) : r_(r) {}
    bool enabled() const { return true; }
    bool ready() {
      std::lock_guard lock(r_->state_->mutex);
      return ready_locked();
    }
    value_type take() {
      std::lock_guard lock(r_->state_->mutex);
      if (r_->state_->version == r_->seen_) return false;
      r_->seen_ = r_->state_->version;
      return true;
    }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(r_->state_->mutex);
      if (ready_locked()) {
        w->wake();
      } else {
        r_->state_->waiters.add(w);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      std::lock_guard lock(r_->state_->mutex);
      r_->state_->waiters.remove(w);
    }

   private:
    bool ready_locked() const { return r_->state_->version != r_->seen_ || !r_->state_->sender_alive; }
    WatchReceiver* r_;
  };

  ChangedBranch on_changed() { return ChangedBranch(this); }

  // Waits for a value this receiver has not seen and marks it seen; false when the sender is gone first.
  asio::awaitable<bool> changed() { return detail::wait_one(on_changed()); }

  // Returns the first value, the current one included, for which pred holds; nullopt if the sender goes
  // first. While it waits, pred also runs on the sender's thread (see above).
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(std::as_const(state_->value))) co_return state_->value;
        if (!state_->sender_alive) co_return std::nullopt;
      }
      // Woken by a value pred holds for (the latest value is tested again above: it may have moved on), or
      // by the sender going, whose last value is tested there too.
      MatchBranch<Pred> match(this, &pred);
      detail::WaitRecord record;
      co_await detail::park(record, match);
      detail::unpark(record, match);
    }
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(state_->mutex), &state_->value); }
  // As borrow(), and marks the value seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock lock(state_->mutex);
    seen_ = state_->version;
    return WatchRef<T>(std::move(lock), &state_->value);
  }
  // Whether a value this receiver has not seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // True when the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  // Wait input of wait_for: ready once a value not seen holds for pred, or the sender is gone.
  template <class Pred>
  class MatchBranch {
   public:
    MatchBranch(WatchReceiver* r, Pred* pred) : r_(r), pred_(pred) {}
    MatchBranch(const MatchBranch&) = delete;
    MatchBranch& operator=(const MatchBranch&) = delete;
    // A wait destroyed without resuming (its io_context destroyed with the coroutine parked) takes its
    // predicate out of the watch here: the sender would otherwise call it in a frame that is gone.
    ~MatchBranch() { unsubscribe(nullptr); }
    bool enabled() const { return true; }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      detail::WatchState<T>& s = *r_->state_;
      std::lock_guard lock(s.mutex);
      if (!s.sender_alive || (s.version != r_->seen_ && s.template holds<Pred>(pred_, s.value))) {
        w->wake();
      } else {
        s.matches.push_back({w, &detail::WatchState<T>::template holds<Pred>, pred_, &listed_});
        listed_.store(true, std::memory_order_relaxed);
      }
    }
    void unsubscribe(const detail::WaiterPtr&) {
      // Woken at once, or taken out by the match that woke it.
      if (!listed_.load(std::memory_order_acquire)) return;
      detail::WatchState<T>& s = *r_->state_;
      std::lock_guard lock(s.mutex);
      std::erase_if(s.matches,
                    [this](const typename detail::WatchState<T>::Match& m) { return m.pred == pred_; });
      listed_.store(false, std::memory_order_relaxed);
    }

   private:
    WatchReceiver* r_;
    Pred* pred_;
    std::atomic<bool> listed_{false};  // an entry of this wait is in the watch's matches
  };

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace korva::runtime
