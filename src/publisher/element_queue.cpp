#include "publisher/element_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

namespace korva::publisher {
namespace detail {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr int kSpinsBeforeSleep = 16;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

Block* new_block(std::size_t capacity) {
  void* memory = ::operator new(sizeof(Block) + capacity);
  auto* block = new (memory) Block;
  block->capacity = capacity;
  return block;
}

void free_blocks(Block* block) {
  while (block != nullptr) {
    Block* next = block->next;
    block->~Block();
    ::operator delete(block);
    block = next;
  }
}

// Waits as the receiver's select input: ready once an element is queued or every sender is gone.
struct ReadyBranch {
  QueueState* s;
  bool enabled() const { return true; }
  void subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor&) {
    std::lock_guard lock(s->lock);
    if (s->count > 0 || s->senders == 0) {
      w->wake();
    } else {
      s->waiter = w;
    }
  }
  void unsubscribe(const runtime::detail::WaiterPtr& w) {
    std::lock_guard lock(s->lock);
    if (s->waiter == w) s->waiter.reset();
  }
};

}  // namespace

void SpinLock::wait() {
  for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
    relax();
    int expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) {
      return;
    }
  }
  // From here on the lock is taken as contended, so that its holder's unlock wakes a sleeper.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
  }
}

void SpinLock::wake_one() {
  syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

QueueState::~QueueState() {
  free_blocks(head);
  free_blocks(spare);
}

std::uint8_t* QueueState::reserve(std::size_t size) {
  if (tail_capacity - tail_used >= size) {
    std::uint8_t* out = tail->data() + tail_used;
    tail_used += size;
    return out;
  }
  Block* block = nullptr;
  if (size <= kBlockBytes && spare != nullptr) {
    block = std::exchange(spare, nullptr);
  } else {
    block = new_block(std::max(kBlockBytes, size));
  }
  block->next = nullptr;
  if (tail != nullptr) {
    tail->used = tail_used;
    tail->next = block;
  } else {
    head = block;
    read = 0;
  }
  tail = block;
  tail_used = size;
  tail_capacity = block->capacity;
  return block->data();
}

}  // namespace detail

ElementSender::ElementSender(const ElementSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->lock);
    ++state_->senders;
  }
}

void ElementSender::release() {
  if (!state_) return;
  runtime::detail::WaiterPtr parked;
  {
    std::lock_guard lock(state_->lock);
    if (--state_->senders == 0) parked = state_->take_waiter();
  }
  if (parked) parked->wake();
}

std::size_t ElementSender::len() const {
  std::lock_guard lock(state_->lock);
  return state_->count;
}

bool ElementSender::is_closed() const {
  std::lock_guard lock(state_->lock);
  return !state_->receiver_alive;
}

std::optional<std::size_t> ElementReceiver::try_recv_many(PackedEntries& out, std::size_t limit) {
  detail::QueueState& s = *state_;
  detail::Block* block = nullptr;
  detail::Block* last = nullptr;
  std::size_t read = 0;
  std::size_t last_used = 0;
  std::size_t wanted = 0;
  {
    std::lock_guard lock(s.lock);
    if (s.count == 0) {
      if (s.senders == 0) return 0;
      return std::nullopt;
    }
    block = s.head;
    read = s.read;
    last = s.tail;
    last_used = s.tail_used;
    wanted = std::min(limit, s.count);
  }
  // The entries up to the snapshot are complete and no sender touches them: they are copied without the lock.
  std::size_t taken = 0;
  for (;;) {
    const std::size_t end = block == last ? last_used : block->used;
    const std::size_t from = read;
    std::size_t run = 0;
    while (taken + run < wanted && read < end) {
      read += entry_size(ByteView(block->data() + read, end - read));
      ++run;
    }
    out.append_entries(ByteView(block->data() + from, read - from), run);
    taken += run;
    if (taken == wanted) break;
    block = block->next;
    read = 0;
  }
  detail::Block* freed = nullptr;
  {
    std::lock_guard lock(s.lock);
    s.count -= taken;
    for (detail::Block* b = s.head; b != block;) {
      detail::Block* next = b->next;
      if (s.spare == nullptr && b->capacity == detail::kBlockBytes) {
        b->next = nullptr;
        s.spare = b;
      } else {
        b->next = freed;
        freed = b;
      }
      b = next;
    }
    s.head = block;
    s.read = read;
    if (s.count == 0 && block == s.tail) {
      s.tail_used = 0;
      s.read = 0;
    }
  }
  detail::free_blocks(freed);
  return taken;
}

asio::awaitable<std::size_t> ElementReceiver::recv_many(PackedEntries& out, std::size_t limit) {
  if (limit == 0) co_return 0;
  for (;;) {
    if (auto taken = try_recv_many(out, limit)) co_return *taken;
    detail::ReadyBranch ready{state_.get()};
    co_await runtime::detail::wait_any(ready);
  }
}

std::optional<PackedElement> ElementReceiver::try_recv() {
  PackedEntries one;
  if (try_recv_many(one, 1).value_or(0) == 0) return std::nullopt;
  return entry_element(one.bytes());
}

std::size_t ElementReceiver::len() const {
  std::lock_guard lock(state_->lock);
  return state_->count;
}

bool ElementReceiver::is_closed() const {
  std::lock_guard lock(state_->lock);
  return state_->senders == 0;
}

void ElementReceiver::release() {
  if (!state_) return;
  detail::Block* dropped = nullptr;
  {
    std::lock_guard lock(state_->lock);
    state_->receiver_alive = false;
    dropped = std::exchange(state_->head, nullptr);
    state_->tail = nullptr;
    state_->tail_used = 0;
    state_->tail_capacity = 0;
    state_->read = 0;
    state_->count = 0;
    state_->waiter.reset();
  }
  detail::free_blocks(dropped);
}

std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity) {
  if (capacity == 0 || capacity > UINT32_MAX)
    throw std::invalid_argument("queue capacity must be 1 .. 4294967295");
  auto s = std::make_shared<detail::QueueState>(capacity);
  return {ElementSender(s), ElementReceiver(std::move(s))};
}

}  // namespace korva::publisher
