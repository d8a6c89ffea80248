#pragma once

// The fast lane's queue: bounded, many senders on any threads, one receiving coroutine. It holds every
// element already as the PackedBatch entry it becomes, back to back in blocks of 64 KiB, so that a sender
// writes its element (a small one on its stack first) and copies it in under a short lock, with no
// allocation but a new block now and then, and the publisher copies runs of whole entries out, without a
// move or a free per element. Drained blocks are reused.
//
// clang-format off
//   auto [tx, rx] = make_element_queue(1000);       // capacity in elements, 1 .. 4294967295
//   auto r = tx.try_send(job_id, size, [](std::uint8_t* payload) { /* writes `size` bytes */ });
//   if (!r) r.error();                               // runtime::SendError::Full or Closed; never waits
//   tx.try_send(PackedElement{job_id, payload});     // the same for a payload encoded before
//   std::size_t n = co_await rx.recv_many(entries, 1000);  // appends 1..1000 entries; 0: closed and drained
//   std::optional<PackedElement> e = rx.try_recv();  // one element if one is queued now
//   rx.len();                                        // elements queued
// clang-format on
//
// As with a runtime channel, the receiver sees the end once every sender is gone and everything queued was
// received; once the receiver is gone, senders get Closed and what was queued is dropped. A sender wakes the
// receiver only when it is parked waiting; the payload writer must not throw (a large payload is
// written under the lock).

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "publisher/packed_entries.h"
#include "runtime/channel.h"
#include "runtime/waiter.h"

namespace korva::publisher {

namespace detail {

// A lock for sections of a few dozen instructions, taken on module threads: one atomic exchange to take and
// one to give back when nobody waits; a contended lock spins a little, then sleeps in the kernel until the
// holder gives it back (so that a holder that lost its processor is not spun against).
class SpinLock {
 public:
  void lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) wait();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wake_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;  // locked, and someone may sleep on it
  void wait();
  void wake_one();
  std::atomic<int> state_{kFree};
};

struct Block {
  Block* next = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;  // bytes of whole entries written, once it is no longer the tail
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;
  ~QueueState();

  // Under the lock: room for `size` more bytes at the end of the tail block, which then holds them.
  std::uint8_t* reserve(std::size_t size);
  // Under the lock: the waiter to wake after unlocking, if the receiver is parked.
  runtime::detail::WaiterPtr take_waiter() { return std::move(waiter); }

  // What every send reads and writes, in one cache line of its own: senders on several threads then pass
  // one line (and the line being written) between them, not also the tail block's header.
  alignas(64) SpinLock lock;
  bool receiver_alive = true;
  std::size_t count = 0;  // elements queued
  const std::size_t capacity;
  Block* tail = nullptr;  // the block being written
  std::size_t tail_used = 0;
  std::size_t tail_capacity = 0;
  runtime::detail::WaiterPtr waiter;  // the parked receiver

  alignas(64) Block* head = nullptr;  // the oldest block; its queued entries begin at `read`
  std::size_t read = 0;
  Block* spare = nullptr;  // a drained block kept for the next
  std::size_t senders = 1;
};

}  // namespace detail

using SendOutcome = Result<void, runtime::SendError>;

class ElementReceiver;

class ElementSender {
 public:
  ElementSender(const ElementSender& other);
  ElementSender(ElementSender&& other) noexcept = default;
  ElementSender& operator=(ElementSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ElementSender() { release(); }

  // Queues the element of `job_id` whose payload of `payload_size` bytes `write(std::uint8_t*)` writes, if
  // there is room; never waits. Safe from any thread.
  template <class Write>
  SendOutcome try_send(std::int32_t job_id, std::size_t payload_size, Write&& write) {
    const std::size_t size = entry_size_of(job_id, payload_size);
    // A small entry is written before the lock is taken and copied under it, so that senders on other
    // threads wait only for the copy.
    if (size <= kStagedBytes) {
      std::uint8_t staged[kStagedBytes];
      write(write_entry_head(staged, job_id, payload_size));
      return queue(size, [&staged, size](std::uint8_t* out) { std::memcpy(out, staged, size); });
    }
    return queue(size, [&](std::uint8_t* out) { write(write_entry_head(out, job_id, payload_size)); });
  }
  SendOutcome try_send(const PackedElement& element) {
    return try_send(element.job_id, element.payload.size(), [&element](std::uint8_t* out) {
      if (!element.payload.empty()) std::memcpy(out, element.payload.data(), element.payload.size());
    });
  }

  std::size_t len() const;
  std::size_t capacity() const { return state_->capacity; }
  // True when the receiver is gone.
  bool is_closed() const;

 private:
  static constexpr std::size_t kStagedBytes = 128;

  // Queues an entry of `size` bytes that `fill(std::uint8_t*)` writes under the lock.
  template <class Fill>
  SendOutcome queue(std::size_t size, Fill&& fill) {
    detail::QueueState& s = *state_;
    runtime::detail::WaiterPtr parked;
    {
      std::lock_guard lock(s.lock);
      if (!s.receiver_alive) return Err(runtime::SendError::Closed);
      if (s.count >= s.capacity) return Err(runtime::SendError::Full);
      fill(s.reserve(size));
      ++s.count;
      if (s.waiter) parked = s.take_waiter();
    }
    if (parked) parked->wake();
    return {};
  }

  friend std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity);
  explicit ElementSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::QueueState> state_;
};

class ElementReceiver {
 public:
  ElementReceiver(ElementReceiver&&) noexcept = default;
  ElementReceiver& operator=(ElementReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ElementReceiver(const ElementReceiver&) = delete;
  ~ElementReceiver() { release(); }

  // Appends up to `limit` entries to `out`, waiting until there is at least one; returns how many. 0 means
  // closed and drained (or a limit of 0).
  asio::awaitable<std::size_t> recv_many(PackedEntries& out, std::size_t limit);
  // Appends up to `limit` entries queued now and returns how many; 0 when closed and drained (or for a limit
  // of 0); nothing when none is queued and the queue is not closed.
  std::optional<std::size_t> try_recv_many(PackedEntries& out, std::size_t limit);
  // One element if one is queued now.
  std::optional<PackedElement> try_recv();

  std::size_t len() const;
  std::size_t capacity() const { return state_->capacity; }
  // True when every sender is gone (elements may still be queued).
  bool is_closed() const;

 private:
  friend std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity);
  explicit ElementReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::QueueState> state_;
};

// A queue holding at most `capacity` elements (1 .. 4294967295). Storage grows with use.
std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity);

}  // namespace korva::publisher
