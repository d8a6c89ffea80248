#pragma once

// The element store under a channel (channel.h): a lock-free queue for many producers and one consumer with
// the channel's capacity bound and its gate flags folded into the producers' one atomic word, so that a send
// that finds room costs one compare-and-swap, one plain store and no lock.
//
// Elements live in blocks of 31 slots, linked as the queue grows; the consumer frees each block it has
// emptied, keeping one for reuse. The tail word holds the next position (times 8) and three flags. A
// producer reserves a position with one compare-and-swap that also checks the gates and the room left (the
// positions reserved minus the elements the consumer has taken, which the consumer publishes after each
// take), constructs its element in the slot and marks the slot written; the consumer takes written slots in
// position order, so each producer's elements arrive in the order it sent them. Consecutive positions are
// spread over the block's cache lines, so that producers writing at the same time do not share a line.
// Position 31 of each block is never a slot: the producer that reserved a block's last slot links the next
// block while the tail stands there, and other producers wait for those few instructions. Positions are
// 64-bit and never wrap in practice (2^60 of them); nothing assumes a 64-bit size_t or needs atomics wider
// than 64 bits.
//
// Flags: `kWaiting` shuts the fast path while sends wait for room (those are served, in their order, by
// whoever holds the channel's lock, through reserve(..., serving = true)); `kClosed` shuts it for good once
// the receiver is gone; `kParked` tells producers that the receiver sleeps, so the one whose reservation
// sees it wakes the receiver after its write. Since every flag change is a read-modify-write of the tail
// word, a reservation and a flag change are ordered one way or the other: the receiver that parks or closes
// learns from the word it replaced how many positions were reserved before, and waits for those writes
// (a few instructions each) instead of needing a fence on every send. The room check pairs the same way:
// reserve() reads `taken` seq_cst after the seq_cst tail word, the consumer publishes `taken` seq_cst
// before it reads the word, so a send that sets kWaiting sees the room a concurrent take made, or the take
// sees kWaiting.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace korva::runtime::detail {

inline constexpr std::size_t kCacheLine = 64;

template <class T>
class ChannelQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "channel elements must move without throwing");

 public:
  static constexpr std::uint64_t kWaiting = 1;
  static constexpr std::uint64_t kClosed = 2;
  static constexpr std::uint64_t kParked = 4;

  enum class Reserve { Ok, Full, Waiting, Closed };

  explicit ChannelQueue(std::uint64_t capacity) : capacity_(capacity) {
    Block* first = new Block;
    tail_block_.store(first, std::memory_order_relaxed);
    head_block_ = first;
  }
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;
  // Only once no producer or consumer is left: every reserved slot has been written by then.
  ~ChannelQueue() {
    while (front() != nullptr) pop();
    for (Block* b = head_block_; b != nullptr;)
      delete std::exchange(b, b->next.load(std::memory_order_relaxed));
    delete spare_.load(std::memory_order_relaxed);
  }

  // A position reserved by reserve(), to be written with write().
  struct Ticket {
    void* block = nullptr;
    std::uint32_t offset = 0;
    bool wake_receiver = false;  // the receiver was parked when this was reserved
  };

  // Reserves the next position if the channel has room and no gate is shut. With `serving` (only under the
  // channel's lock, for the sends that wait) the kWaiting gate does not apply.
  Reserve reserve(Ticket& ticket, bool serving) {
    Prepared prepared{this};  // the next block, when this reserves a block's last slot
    std::uint64_t w = tail_.load(std::memory_order_acquire);
    for (int spins = 0;;) {
      if (const Reserve gate = gated(w, serving); gate != Reserve::Ok) return gate;
      const std::uint64_t pos = w / kStep;
      const auto offset = static_cast<std::uint32_t>(pos % kLap);
      if (offset == kBlockSlots) {  // the next block is being linked
        backoff(spins);
        w = tail_.load(std::memory_order_acquire);
        continue;
      }
      const std::uint64_t reserved = ordinal(pos);
      const std::uint64_t taken = taken_.load(std::memory_order_seq_cst);
      if (taken <= reserved && reserved - taken >= capacity_) return Reserve::Full;
      if (offset + 1 == kBlockSlots && prepared.block == nullptr) prepared.block = new_block();
      Block* block = tail_block_.load(std::memory_order_acquire);
      if (tail_.compare_exchange_weak(w, w + kStep, std::memory_order_seq_cst, std::memory_order_acquire)) {
        if (offset + 1 == kBlockSlots) {
          Block* next = std::exchange(prepared.block, nullptr);
          block->next.store(next, std::memory_order_release);
          tail_block_.store(next, std::memory_order_release);
          tail_.fetch_add(kStep, std::memory_order_release);  // past the link position
        }
        ticket = Ticket{block, offset, (w & kParked) != 0};
        return Reserve::Ok;
      }
    }
  }

  // Constructs the element in the reserved slot and hands it to the consumer.
  void write(const Ticket& ticket, T&& value) {
    Slot& s = static_cast<Block*>(ticket.block)->slots[spread(ticket.offset)];
    ::new (static_cast<void*>(s.storage)) T(std::move(value));
    s.written.store(1, std::memory_order_release);
  }

  void set_waiting() { tail_.fetch_or(kWaiting, std::memory_order_seq_cst); }
  void clear_waiting() { tail_.fetch_and(~kWaiting, std::memory_order_seq_cst); }
  bool waiting() const { return (tail_.load(std::memory_order_seq_cst) & kWaiting) != 0; }
  bool closed() const { return (tail_.load(std::memory_order_acquire) & kClosed) != 0; }

  // Consumer side (one thread at a time). The oldest element if it has been written, else nullptr.
  T* front() {
    Slot& s = head_block_->slots[spread(head_offset_)];
    return s.written.load(std::memory_order_acquire) != 0 ? s.get() : nullptr;
  }
  // The oldest element, waiting for its write if its position is reserved; nullptr if none is.
  T* front_or_wait() {
    if (T* f = front()) return f;
    return reserved_beyond_head(tail_.load(std::memory_order_seq_cst)) ? wait_front() : nullptr;
  }
  // Sets kParked and tells whether the receiver may sleep: nothing was reserved that it has not taken.
  // Producers that reserve from now on wake it (unpark() then clears the flag).
  bool park() { return !reserved_beyond_head(tail_.fetch_or(kParked, std::memory_order_seq_cst)); }
  void unpark() { tail_.fetch_and(~kParked, std::memory_order_seq_cst); }
  // Shuts the fast path for good: from here on front_or_wait() returns every element reserved before, then
  // nullptr.
  void close() { tail_.fetch_or(kClosed, std::memory_order_seq_cst); }
  // Destroys the element front() returned and moves on; publish_taken() makes the room visible.
  void pop() {
    Slot& s = head_block_->slots[spread(head_offset_)];
    s.get()->~T();
    s.written.store(0, std::memory_order_relaxed);
    ++taken_local_;
    if (++head_offset_ < kBlockSlots) return;
    // The producer of the last slot linked the next block before writing that slot.
    Block* next = head_block_->next.load(std::memory_order_acquire);
    give_back(std::exchange(head_block_, next));
    head_offset_ = 0;
  }
  void publish_taken() { taken_.store(taken_local_, std::memory_order_seq_cst); }

  // Elements reserved and not yet taken (any thread; a snapshot).
  std::uint64_t size() const {
    const std::uint64_t reserved = ordinal(tail_.load(std::memory_order_acquire) / kStep);
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    return taken <= reserved ? reserved - taken : 0;
  }
  std::uint64_t capacity() const { return capacity_; }

 private:
  static constexpr std::uint32_t kLap = 32;  // positions per block
  static constexpr std::uint64_t kStep = 8;  // one position in the tail word, above the flags

  struct Slot {
    std::atomic<std::uint32_t> written{0};
    alignas(T) unsigned char storage[sizeof(T)];
    T* get() { return std::launder(reinterpret_cast<T*>(storage)); }
  };

 public:
  static constexpr std::uint32_t kBlockSlots = 31;  // the last position links the next block
  // The slot of a block position: consecutive positions lie at least a cache line apart (31 is prime, so
  // any stride below it visits every slot once). Position i lives in slot i * kStride % 31, read from a
  // table since every send and every take looks it up.
  static constexpr std::uint32_t kStride = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((kCacheLine + sizeof(Slot) - 1) / sizeof(Slot), 1, 30));
  static constexpr std::uint32_t spread(std::uint32_t offset) { return kSpread[offset]; }

 private:
  static constexpr std::array<std::uint8_t, kBlockSlots> kSpread = [] {
    std::array<std::uint8_t, kBlockSlots> table{};
    for (std::uint32_t i = 0; i < kBlockSlots; ++i)
      table[i] = static_cast<std::uint8_t>(i * kStride % kBlockSlots);
    return table;
  }();

  struct Block {
    std::atomic<Block*> next{nullptr};
    Slot slots[kBlockSlots];
  };
  // A block taken for linking that goes back if it was not linked.
  struct Prepared {
    explicit Prepared(ChannelQueue* q) : queue(q) {}
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() { queue->give_back(block); }
    ChannelQueue* queue;
    Block* block = nullptr;
  };

  // Elements that precede a position.
  static std::uint64_t ordinal(std::uint64_t pos) { return pos / kLap * kBlockSlots + pos % kLap; }

  // Positions were reserved (in the tail word `w`) that the consumer has not taken.
  bool reserved_beyond_head(std::uint64_t w) const { return ordinal(w / kStep) > taken_local_; }

  // The front position is reserved: its producer is between its reservation and its write.
  T* wait_front() {
    for (int spins = 0;;) {
      if (T* f = front()) return f;
      backoff(spins);
    }
  }

  static Reserve gated(std::uint64_t w, bool serving) {
    if ((w & kClosed) != 0) return Reserve::Closed;
    if (!serving && (w & kWaiting) != 0) return Reserve::Waiting;
    return Reserve::Ok;
  }

  static void backoff(int& spins) {
    if (++spins > 16) std::this_thread::yield();
  }

  Block* new_block() {
    Block* b = spare_.exchange(nullptr, std::memory_order_acquire);
    return b != nullptr ? b : new Block;
  }
  // Keeps an emptied (or unused) block as the spare, or frees it if there is one already.
  void give_back(Block* b) {
    if (b == nullptr) return;
    b->next.store(nullptr, std::memory_order_relaxed);
    Block* none = nullptr;
    if (!spare_.compare_exchange_strong(none, b, std::memory_order_release, std::memory_order_relaxed))
      delete b;
  }

  const std::uint64_t capacity_;
  // Producers: the tail word and the block it points into.
  alignas(kCacheLine) std::atomic<std::uint64_t> tail_{0};
  std::atomic<Block*> tail_block_{nullptr};
  std::atomic<Block*> spare_{nullptr};
  // Published by the consumer, read by producers.
  alignas(kCacheLine) std::atomic<std::uint64_t> taken_{0};
  // The consumer's own.
  alignas(kCacheLine) Block* head_block_ = nullptr;
  std::uint32_t head_offset_ = 0;
  std::uint64_t taken_local_ = 0;
};

}  // namespace korva::runtime::detail
