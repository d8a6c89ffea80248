#pragma once

// The fast lane's queue: bounded, many senders on any threads, one receiving coroutine. Every calling thread
// writes into a ring of its own (made on its first send, drained and freed once the thread has ended), which
// holds each element already as the PackedBatch entry it becomes, back to back in blocks. A send is plain
// loads and stores: no locked instruction, no allocation but a new block now and then, no cache line shared
// with other senders that anyone writes per send. The receiver collects runs of whole entries from the rings
// in turn (entries of one size in a row it counts by the size a sender notes when the size changes, without
// reading them) and hands drained blocks back to their threads, which take them out of its caches and write
// them again.
//
// clang-format off
//   auto [tx, rx] = make_element_queue(1000);       // capacity in elements, 1 .. 4294967295
//   auto r = tx.try_send(job_id, size, [](std::uint8_t* payload) { /* writes `size` bytes */ });
//   if (!r) r.error();                               // runtime::SendError::Full or Closed; never waits
//   tx.try_send(PackedElement{job_id, payload});     // the same for a payload encoded before
//   tx.try_send_entry_quickly(size, write);          // the usual send alone, without calls: Sent,
//                                                    // SentReceiverParked (then tx.wake_receiver()) or
//                                                    // Declined (nothing sent: then try_send_entry)
//   std::size_t n = co_await rx.recv_many(entries, 1000);  // appends 1..1000 entries; 0: closed and drained
//   std::optional<PackedElement> e = rx.try_recv();  // one element if one is queued now
//   rx.len();                                        // elements queued
// clang-format on
//
// Capacity. No more than `capacity` elements are ever queued. A thread takes credits from the queue in
// chunks of at most credit_chunk(capacity) (capacity / 512, 1 to 1024; smaller while the queue is nearly full)
// and spends one per send; the receiver gives them back as it takes elements, an ending thread gives back
// what it has left. So a send can be refused as full while credits that other calling threads took and
// have not used yet are still out: at most credit_chunk(capacity) - 1 per other calling thread, and only
// within that many elements of the capacity. With a capacity below 1024 the chunk is one and full means
// exactly `capacity` elements queued.
//
// Order: the elements of one thread are received in the order it sent them; elements of different threads
// have no order between them (the receiver takes from each ring in turn).
//
// As with a runtime channel, the receiver sees the end once every sender is gone and everything queued was
// received; once the receiver is gone, senders get Closed and what was queued is dropped. A sender wakes the
// receiver only when it is parked waiting (the receiver parks behind a process-wide memory barrier, so that a
// send needs none); the payload writer must not throw.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  std::atomic<Block*> next{nullptr};
  std::size_t capacity = 0;
  std::size_t used = 0;   // bytes of whole entries; written before `next` is set, final from then on
  std::uint32_t run = 0;  // the run its last entries make (Ring::run), set with `used`
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

// One calling thread's part of a queue: written by that thread, read by the receiver.
struct Ring {
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();
  // Frees every block; only when neither the thread nor the receiver touches the ring any more.
  void free_blocks();

  // The sending thread's alone.
  alignas(64) Block* tail = nullptr;  // the block being written
  std::size_t tail_used = 0;
  std::size_t tail_capacity = 0;
  std::uint32_t credits = 0;  // elements it may still queue
  std::uint32_t sent = 0;     // elements queued so far (wrapping)
  std::size_t run_size = 0;   // the size of the entries of the tail block's current run; 0 before its first
  bool one_shot = false;      // made after the thread's rings were retired: retired after its send

  // Written by the sending thread, read by the receiver.
  alignas(64) std::atomic<std::uint32_t> published{0};  // `sent`, once the entries are in place
  std::atomic<Block*> first{nullptr};                   // the first block, set before anything is published
  std::atomic<bool> retired{false};                     // the thread has ended; its credits are back
  // Where in the tail block the run of entries of one size that the thread is writing starts, and their
  // size (run_word), stored before the run's first entry is published; a block keeps its last run when it
  // is sealed. So the receiver takes the entries of a run as so many bytes, without reading their lengths.
  std::atomic<std::uint32_t> run{0};

  // Handed from the receiver to the sending thread: a drained block to write again.
  alignas(64) std::atomic<Block*> spare{nullptr};

  // The receiver's (`taken` is read by len() on any thread).
  alignas(64) Block* head = nullptr;  // the oldest block with entries not yet received
  std::size_t read = 0;
  std::atomic<std::uint32_t> taken{0};  // elements received so far (wrapping)
  bool finished = false;                // retired, and everything in it received
};

// A run of entries of `size` bytes from `offset` in a block as the ring's `run` holds it: the offset above a
// byte of size. 0 (unknown) where either does not fit.
inline std::uint32_t run_word(std::size_t offset, std::size_t size) {
  return size < 256 && offset < (std::size_t{1} << 24) ? static_cast<std::uint32_t>(offset << 8 | size) : 0;
}

// Keeps the ring's run up to date for an entry of `size` bytes written at `at` in the tail block, before
// the entry is published. Nothing to do while the size stays the same, as it mostly does.
inline void note_entry(Ring& r, std::size_t at, std::size_t size) {
  if (size == r.run_size) [[likely]]
    return;
  r.run_size = size;
  r.run.store(run_word(at, size), std::memory_order_release);
}

// How the sends and the parking receiver see each other: through the receiver's process-wide barrier where
// the kernel has one, or through sequentially consistent stores and loads on every send.
enum class Fencing { ProcessBarrier, EverySend };

// The most credits a thread takes from a queue of this capacity at once.
std::uint32_t credit_chunk(std::size_t capacity);

struct QueueState : std::enable_shared_from_this<QueueState> {
  QueueState(std::uint64_t queue_id, std::size_t cap, bool process_barrier);
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;
  ~QueueState();

  // The calling thread's ring, made and registered on its first send.
  Ring& ring_of_this_thread();
  // Takes a chunk of credits for the ring; false when none is left.
  bool take_credits(Ring& ring);
  // Room for `size` more bytes in a new tail block of the ring; may throw std::bad_alloc.
  std::uint8_t* next_block(Ring& ring, std::size_t size);
  void wake_receiver();
  void retire(Ring& ring);

  // Read by every send, written seldom.
  alignas(64) const std::uint64_t id;
  const std::uint32_t capacity;
  const std::uint32_t chunk;
  const bool asymmetric;  // the receiver's process-wide barrier is there: a send needs no fence
  std::atomic<bool> receiver_alive{true};
  std::atomic<bool> parked{false};  // the receiver waits; the next send wakes it

  // Credits no thread holds.
  alignas(64) std::atomic<std::uint32_t> free;

  // Registration, senders and the receiver's wait.
  alignas(64) std::mutex registry_lock;
  std::vector<std::shared_ptr<Ring>> rings;  // under registry_lock
  std::atomic<std::uint32_t> rings_version{0};
  SpinLock waiter_lock;
  std::size_t senders = 1;  // under waiter_lock
  std::atomic<bool> senders_gone{false};
  runtime::detail::WaiterPtr waiter;  // the parked receiver, under waiter_lock

  // The receiver's own.
  std::vector<std::shared_ptr<Ring>> seen;  // the rings as of `seen_version`
  std::uint32_t seen_version = 0;
  std::size_t turn = 0;  // the ring to take from first
};

// The calling thread's ring of the queue it last sent on. In the static TLS block of the program: read there
// straight off the thread pointer, it costs no call on the send path (the general model's look-up is a
// call, which makes every send keep its values in saved registers).
struct RingCache {
  std::uint64_t queue_id = 0;
  Ring* ring = nullptr;
};
extern constinit thread_local RingCache t_ring_cache [[gnu::tls_model("initial-exec")]];

inline Ring& ring_of(QueueState& s) {
  RingCache& cache = t_ring_cache;
  if (cache.queue_id == s.id) [[likely]]
    return *cache.ring;
  return s.ring_of_this_thread();
}

}  // namespace detail

using SendOutcome = Result<void, runtime::SendError>;

class ElementReceiver;
class ElementSender;

namespace detail {
// How many rings the queue has registered (those of calling threads and of ended ones not yet dropped).
std::size_t registered_rings(const ElementSender& tx);
}  // namespace detail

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
    return try_send_entry(entry_size_of(job_id, payload_size),
                          [&](std::uint8_t* out) { write(write_entry_head(out, job_id, payload_size)); });
  }
  // The same for a whole entry of `size` bytes that `write(std::uint8_t*)` writes as write_entry_head and the
  // payload would.
  template <class Write>
  SendOutcome try_send_entry(std::size_t size, Write&& write) {
    switch (try_send_entry_quickly(size, write)) {
      case QuickSend::Sent:
        return {};
      case QuickSend::SentReceiverParked:
        wake_receiver();
        return {};
      case QuickSend::Declined:
        break;
    }
    return try_send_whole_way(size, write);
  }
  // try_send_entry's usual case alone, inline and without calls, for callers that keep their hot path free
  // of them: the ring the thread last sent on is this queue's, it has a credit and room in its tail block,
  // and the receiver needs no fence. Sent, or SentReceiverParked when the caller must then call
  // wake_receiver; Declined when nothing was sent because the send needs the whole way of try_send_entry (a
  // closed queue, the thread's first send on this queue or one after sending on another, credits or a block
  // to take, a queue that fences every send).
  enum class QuickSend : std::uint8_t { Sent, SentReceiverParked, Declined };
  template <class Write>
  QuickSend try_send_entry_quickly(std::size_t size, Write&& write) {
    detail::QueueState& s = *state_;
    if (detail::t_ring_cache.queue_id != s.id || !s.asymmetric ||
        !s.receiver_alive.load(std::memory_order_relaxed)) [[unlikely]]
      return QuickSend::Declined;
    detail::Ring& r = *detail::t_ring_cache.ring;
    const std::size_t at = r.tail_used;
    if (r.credits == 0 || r.tail_capacity - at < size) [[unlikely]]
      return QuickSend::Declined;
    write(r.tail->data() + at);
    detail::note_entry(r, at, size);
    r.tail_used = at + size;
    ++r.sent;
    r.published.store(r.sent, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool parked = s.parked.load(std::memory_order_relaxed);
    --r.credits;  // apart from ++sent, so that the two stay out of vector registers
    return parked ? QuickSend::SentReceiverParked : QuickSend::Sent;
  }
  // Wakes the receiver if it is parked waiting.
  void wake_receiver() { state_->wake_receiver(); }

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
  // Every send's whole way: the closed queue, the thread's first send on this queue (or after sending on
  // another), credits to take, a new block, a queue that fences every send, a ring of the thread's ending.
  template <class Write>
  [[gnu::cold, gnu::noinline]] SendOutcome try_send_whole_way(std::size_t size, Write write) {
    detail::QueueState& s = *state_;
    if (!s.receiver_alive.load(std::memory_order_relaxed)) return Err(runtime::SendError::Closed);
    detail::Ring& r = detail::ring_of(s);
    if (r.credits == 0 && !s.take_credits(r)) {
      if (r.one_shot) s.retire(r);
      return Err(runtime::SendError::Full);
    }
    std::size_t at = r.tail_used;
    std::uint8_t* out = nullptr;
    if (r.tail_capacity - at >= size) {
      out = r.tail->data() + at;
    } else {
      out = s.next_block(r, size);
      at = 0;
    }
    write(out);
    detail::note_entry(r, at, size);
    r.tail_used = at + size;
    --r.credits;
    ++r.sent;
    publish(s, r);
    if (r.one_shot) s.retire(r);
    return {};
  }

  // Makes the ring's entries visible to the receiver and wakes it if it is parked. The receiver parks, then
  // issues a barrier on every thread of the process and looks at the rings again; so either it sees this
  // entry or this send sees it parked. Without that barrier, the send's own store and load are sequentially
  // consistent instead.
  static void publish(detail::QueueState& s, detail::Ring& r) {
    if (s.asymmetric) {
      publish_asymmetric(s, r);
      return;
    }
    r.published.store(r.sent, std::memory_order_seq_cst);
    if (s.parked.load(std::memory_order_seq_cst)) s.wake_receiver();
  }
  static void publish_asymmetric(detail::QueueState& s, detail::Ring& r) {
    r.published.store(r.sent, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s.parked.load(std::memory_order_relaxed)) [[unlikely]]
      s.wake_receiver();
  }

  friend std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity,
                                                                      detail::Fencing fencing);
  friend std::size_t detail::registered_rings(const ElementSender& tx);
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
  friend std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity,
                                                                      detail::Fencing fencing);
  explicit ElementReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::QueueState> state_;
};

// A queue holding at most `capacity` elements (1 .. 4294967295). Storage grows with use.
std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity);
// The same with the fencing chosen (the tests run both); ProcessBarrier where the kernel has none is
// EverySend.
std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity, detail::Fencing fencing);

}  // namespace korva::publisher
