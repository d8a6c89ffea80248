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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
    state_->waiters.wake_all();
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
    state_->waiters.wake_all();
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
  // first.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(std::as_const(state_->value))) co_return state_->value;
        if (!state_->sender_alive) co_return std::nullopt;
      }
      if (!co_await changed()) {
        // The sender is gone; the last value it left may still match.
        std::lock_guard lock(state_->mutex);
        if (pred(std::as_const(state_->value))) co_return state_->value;
        co_return std::nullopt;
      }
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
