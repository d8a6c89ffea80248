#include "publisher/element_queue.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace korva::publisher {
namespace detail {

constinit thread_local RingCache t_ring_cache [[gnu::tls_model("initial-exec")]];

namespace {

constexpr std::size_t kFirstBlockBytes = 4 * 1024;
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr int kSpinsBeforeSleep = 16;
// While fewer credits than this many chunks are left, chunks shrink, so that the credits taken but not yet
// used stay few just when they could make a send fail.
constexpr std::uint32_t kScarceChunks = 16;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether a barrier on every thread of the process can be had from the kernel (registered here, once).
bool register_process_barrier() {
#if defined(SYS_membarrier)
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

bool process_barrier_available() {
  static const bool available = register_process_barrier();
  return available;
}

// A full memory barrier on every running thread of the process; only when process_barrier_available().
// False when the kernel did not issue it (it may run out of memory for it).
bool process_barrier() {
#if defined(SYS_membarrier)
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

Block* new_block(std::size_t capacity) {
  void* memory = ::operator new(sizeof(Block) + capacity);
  auto* block = new (memory) Block;
  block->capacity = capacity;
  return block;
}

void free_block(Block* block) {
  block->~Block();
  ::operator delete(block);
}

void free_chain(Block* block) {
  while (block != nullptr) {
    Block* next = block->next.load(std::memory_order_relaxed);
    free_block(block);
    block = next;
  }
}

#if defined(__x86_64__) || defined(__i386__)
bool have_line_flush() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_CLFLUSHOPT) != 0;
}

[[gnu::target("clflushopt")]] void flush_lines(const std::uint8_t* begin, const std::uint8_t* end) {
  constexpr std::uintptr_t kLine = 64;
  for (std::uintptr_t at = reinterpret_cast<std::uintptr_t>(begin) & ~(kLine - 1);
       at < reinterpret_cast<std::uintptr_t>(end); at += kLine)
    _mm_clflushopt(reinterpret_cast<void*>(at));
}
#endif

// Takes a drained block's cache lines out of every cache (writing back what is dirty: nothing is lost, the
// block's bytes are only no longer cached) before its thread writes it again. The receiver read those lines
// last, so its core holds them shared; the writing thread's first store to each would wait for that core to
// give the line up, line after line, a round trip across the chip each when the two cores sit on different
// dies, and asking for the lines ahead (a prefetch for writing) did not hide it. Lines that no cache holds
// are streamed in ahead of the stores, as into a new block: measured, the calling thread then costs what it
// costs while nobody drains. The writing thread flushes the block when it takes it back, so that the
// receiver, the slower of the two, does not pay for it. Where the processor has no such flush, the block is
// written again as it is.
void evict(Block& block) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool usable = have_line_flush();
  if (usable) flush_lines(reinterpret_cast<const std::uint8_t*>(&block), block.data() + block.capacity);
#else
  (void)block;
#endif
}

// A drained block of the usual size goes back to the ring's thread (which evicts it before writing it);
// others are freed.
void recycle(Ring& ring, Block* block) {
  if (block->capacity != kBlockBytes) {
    free_block(block);
    return;
  }
  if (Block* old = ring.spare.exchange(block, std::memory_order_acq_rel)) free_block(old);
}

// Where a walk over whole entries ended, and how many it passed.
struct Walked {
  const std::uint8_t* end;
  std::size_t count;
};

// How far ahead of the walk its lines are asked for. The entries were just written on another core, so each
// line is a transfer from that core's cache; the processor's own prefetcher stops at every page, and asking
// for the lines half a page ahead keeps enough transfers under way (measured: 2 KiB took a third off the
// walk; 1 and 4 KiB less, 8 KiB nothing).
constexpr std::size_t kPrefetchAhead = 2048;

// Walks up to `most` whole entries from `p`, not past `stop`. The results of one kind mostly make entries of
// one size, so after each entry the walk goes on by its size for as long as the next entries have the same
// length: where the next entry lies then does not wait for the length byte of the one before to be read
// (it only decides a branch, which the processor predicts), and the walk costs a fraction of a chain of
// loads, each waiting for the one before. Only the length bytes of entries found whole are read; the lines
// are asked for ahead only as far as the entries still wanted reach at this size, so that the lines the
// sending thread may be filling are not pulled away from it.
Walked walk_entries(const std::uint8_t* p, const std::uint8_t* stop, std::size_t most) {
  std::size_t n = 0;
  while (n < most && p < stop) {
    const std::uint8_t length = p[1];
    if (length >= 0x80) [[unlikely]] {
      p += entry_detail::long_entry_size(ByteView(p, static_cast<std::size_t>(stop - p)));
      ++n;
      continue;
    }
    const std::size_t size = 2 + std::size_t{length};
    const auto left = static_cast<std::size_t>(stop - p);
    std::size_t span = 0;
    if (__builtin_mul_overflow(most - n, size, &span) || span > left) span = left;
    const std::uint8_t* const reach = p + span;
    p += size;
    ++n;
    while (n < most && p < stop && p[1] == length) {
      if (static_cast<std::size_t>(reach - p) > kPrefetchAhead) __builtin_prefetch(p + kPrefetchAhead);
      p += size;
      ++n;
    }
  }
  return {p, n};
}

// walk_entries in a block whose entries from the start of the run `run` (run_word) up to `stop` all have the
// run's size: up to the run they are walked, from there counted by the run's size without being read. For
// the tail block that is the ring's run read after the entries to take were published: the run of the last
// of them, or a later one, which starts after them.
Walked walk_block_entries(const std::uint8_t* block, const std::uint8_t* p, const std::uint8_t* stop,
                          std::size_t most, std::uint32_t run) {
  if (run == 0) return walk_entries(p, stop, most);
  const std::uint8_t* const run_start = block + (run >> 8);
  Walked walked{p, 0};
  if (p < run_start) {
    walked = walk_entries(p, std::min(stop, run_start), most);
    if (walked.end != run_start) return walked;
  }
  const std::size_t size = run & 0xFF;
  const std::size_t counted =
      std::min(most - walked.count, static_cast<std::size_t>(stop - walked.end) / size);
  return {walked.end + counted * size, walked.count + counted};
}

// Hands up to `limit` of the ring's queued entries to `sink(ByteView run, std::size_t count)`, run by run,
// and returns how many. The receiver only.
template <class Sink>
std::size_t drain(Ring& r, std::size_t limit, Sink&& sink) {
  // Read before `published`, from the same line (the one the sending thread writes on every send): once the
  // ring is retired, everything sent into it is published.
  const bool retired = r.retired.load(std::memory_order_acquire);
  const std::uint32_t taken = r.taken.load(std::memory_order_relaxed);
  const std::uint32_t available = r.published.load(std::memory_order_acquire) - taken;
  const std::size_t wanted = std::min<std::size_t>(available, limit);
  std::size_t got = 0;
  while (got < wanted) {
    if (r.head == nullptr) {
      r.head = r.first.load(std::memory_order_acquire);
      r.read = 0;
    }
    // Entries published lie in a block that is sealed (its `used` final) or in the tail, which holds them
    // all. The run is read first: a run of a later block is stored after that block was linked.
    const std::uint32_t run = r.run.load(std::memory_order_acquire);
    Block* next = r.head->next.load(std::memory_order_acquire);
    if (next != nullptr && r.read == r.head->used) {
      recycle(r, std::exchange(r.head, next));
      r.read = 0;
      continue;
    }
    const std::size_t end = next != nullptr ? r.head->used : r.head->capacity;
    const std::uint8_t* const from = r.head->data() + r.read;
    const std::uint8_t* const stop = r.head->data() + end;
    const Walked walked =
        walk_block_entries(r.head->data(), from, stop, wanted - got, next != nullptr ? r.head->run : run);
    const auto bytes = static_cast<std::size_t>(walked.end - from);
    sink(ByteView(from, bytes), walked.count);
    r.read += bytes;
    got += walked.count;
  }
  // A sealed block read to its end goes back now rather than at the next receive.
  if (r.head != nullptr) {
    Block* next = r.head->next.load(std::memory_order_acquire);
    if (next != nullptr && r.read == r.head->used) {
      recycle(r, std::exchange(r.head, next));
      r.read = 0;
    }
  }
  r.taken.store(taken + static_cast<std::uint32_t>(got), std::memory_order_release);
  if (retired && got == available) r.finished = true;
  return got;
}

// The receiver's copy of the registered rings, brought up to date.
void refresh_rings(QueueState& s) {
  if (s.rings_version.load(std::memory_order_acquire) == s.seen_version) return;
  std::lock_guard lock(s.registry_lock);
  s.seen = s.rings;
  s.seen_version = s.rings_version.load(std::memory_order_relaxed);
}

// Drops the rings whose threads have ended and whose entries were all received, as the last drain of each
// found (so that the lines the sending threads write are not read again for it).
void drop_retired(QueueState& s) {
  const auto done = [](const std::shared_ptr<Ring>& r) { return r->finished; };
  if (std::none_of(s.seen.begin(), s.seen.end(), done)) return;
  std::lock_guard lock(s.registry_lock);
  std::erase_if(s.rings, done);
  s.rings_version.fetch_add(1, std::memory_order_release);
  s.seen = s.rings;
  s.seen_version = s.rings_version.load(std::memory_order_relaxed);
}

// Takes up to `limit` entries from the rings in turn (the first ring is another each time, so that no
// thread's entries wait behind another's), gives their credits back and returns how many.
template <class Sink>
std::size_t collect(QueueState& s, std::size_t limit, Sink&& sink) {
  refresh_rings(s);
  std::size_t got = 0;
  const std::size_t n = s.seen.size();
  for (std::size_t i = 0; i < n && got < limit; ++i)
    got += drain(*s.seen[(s.turn + i) % n], limit - got, sink);
  if (n != 0) s.turn = (s.turn + 1) % n;
  drop_retired(s);
  if (got != 0) s.free.fetch_add(static_cast<std::uint32_t>(got), std::memory_order_relaxed);
  return got;
}

// Whether a receive would find anything (or a ring to drop). Sequentially consistent against the sends'
// publication when there is no process-wide barrier.
bool has_work(QueueState& s) {
  refresh_rings(s);
  for (const auto& r : s.seen) {
    if (r->published.load(std::memory_order_seq_cst) != r->taken.load(std::memory_order_relaxed) ||
        r->retired.load(std::memory_order_acquire))
      return true;
  }
  return false;
}

// Waits as the receiver's select input: ready once an element is queued or every sender is gone.
struct ReadyBranch {
  QueueState* s;
  bool enabled() const { return true; }
  void subscribe(const runtime::detail::WaiterPtr& w, const asio::any_io_executor&) {
    {
      std::lock_guard lock(s->waiter_lock);
      if (s->senders == 0) {
        w->wake();
        return;
      }
      s->waiter = w;
      s->parked.store(true, std::memory_order_seq_cst);
    }
    // Either a send after this barrier sees `parked`, or what it published is seen here. Without the
    // process-wide barrier, the fence orders `parked` before every load below against the senders'
    // sequentially consistent stores and loads (a registration's, a publication's, a retirement's). When the
    // kernel fails to issue the barrier, the receiver must not sleep on it: it looks again instead.
    if (s->asymmetric) {
      if (!process_barrier()) {
        unsubscribe(w);
        w->wake();
        return;
      }
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (!has_work(*s)) return;
    unsubscribe(w);
    w->wake();
  }
  void unsubscribe(const runtime::detail::WaiterPtr& w) {
    std::lock_guard lock(s->waiter_lock);
    if (s->waiter == w) {
      s->waiter.reset();
      s->parked.store(false, std::memory_order_relaxed);
    }
  }
};

std::uint64_t next_queue_id() {
  static std::mutex lock;
  static std::uint64_t last = 0;
  std::lock_guard guard(lock);
  return ++last;
}

// The rings of the calling thread, one per queue it has sent on; retired when the thread ends.
struct Registration {
  std::uint64_t queue_id;
  std::weak_ptr<QueueState> queue;
  std::shared_ptr<Ring> ring;
};

void retire(Registration& registration) {
  if (auto queue = registration.queue.lock()) {
    queue->retire(*registration.ring);
  } else {
    registration.ring->retired.store(true, std::memory_order_release);
  }
}

// Stays readable after the thread's rings were retired (it needs no destructor).
constinit thread_local bool t_rings_retired = false;

struct ThreadRings {
  std::vector<Registration> list;
  ~ThreadRings() {
    t_rings_retired = true;
    t_ring_cache = {};
    for (auto& registration : list) retire(registration);
  }
};
thread_local ThreadRings t_rings;

}  // namespace

std::uint32_t credit_chunk(std::size_t capacity) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(capacity / 512, 1, 1024));
}

Ring::~Ring() { free_blocks(); }

void Ring::free_blocks() {
  free_chain(head != nullptr ? head : first.load(std::memory_order_acquire));
  head = nullptr;
  tail = nullptr;
  tail_used = 0;
  tail_capacity = 0;
  first.store(nullptr, std::memory_order_relaxed);
  if (Block* block = spare.exchange(nullptr, std::memory_order_acquire)) free_block(block);
}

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

QueueState::QueueState(std::uint64_t queue_id, std::size_t cap, bool process_barrier)
    : id(queue_id),
      capacity(static_cast<std::uint32_t>(cap)),
      chunk(credit_chunk(cap)),
      asymmetric(process_barrier && process_barrier_available()),
      free(static_cast<std::uint32_t>(cap)) {}

QueueState::~QueueState() {
  // No sender is left, so no thread writes a ring of this queue any more: every block goes now, also of the
  // rings that threads still alive keep until they end.
  for (auto& ring : rings) ring->free_blocks();
}

Ring& QueueState::ring_of_this_thread() {
  auto ring = std::make_shared<Ring>();
  // A send from the thread's ending (a destructor that runs after the rings were retired) gets a ring of
  // its own, retired once the send is done or refused.
  ring->one_shot = t_rings_retired;
  auto& list = t_rings.list;
  if (!ring->one_shot) {
    std::erase_if(list, [](const Registration& r) { return r.queue.expired(); });
    for (auto& registration : list) {
      if (registration.queue_id == id) {
        t_ring_cache = {id, registration.ring.get()};
        return *registration.ring;
      }
    }
    // Room first: once the queue has the ring, the thread must know it too (to retire it).
    list.reserve(list.size() + 1);
  }
  {
    // The queue learns of the ring before the thread sends into it: a ring the receiver never sees would
    // swallow what is sent into it, and its credits.
    std::lock_guard lock(registry_lock);
    rings.push_back(ring);
    // Sequentially consistent, as the receiver without a process-wide barrier looks for new rings.
    rings_version.fetch_add(1, std::memory_order_seq_cst);
  }
  if (ring->one_shot) return *ring;
  list.push_back({id, weak_from_this(), ring});  // cannot throw: room was made
  t_ring_cache = {id, ring.get()};
  return *ring;
}

bool QueueState::take_credits(Ring& ring) {
  std::uint32_t left = free.load(std::memory_order_relaxed);
  for (;;) {
    if (left == 0) return false;
    const std::uint32_t taken = std::clamp<std::uint32_t>(left / kScarceChunks, 1, chunk);
    if (free.compare_exchange_weak(left, left - taken, std::memory_order_relaxed)) {
      ring.credits = taken;
      return true;
    }
  }
}

std::uint8_t* QueueState::next_block(Ring& ring, std::size_t size) {
  Block* block = nullptr;
  if (size <= kBlockBytes && ring.spare.load(std::memory_order_relaxed) != nullptr) {
    block = ring.spare.exchange(nullptr, std::memory_order_acquire);
    // Out of the receiver's caches before it is written again.
    if (block != nullptr) evict(*block);
  }
  if (block == nullptr) {
    const std::size_t grown = ring.tail_capacity == 0 ? kFirstBlockBytes : 2 * ring.tail_capacity;
    try {
      block = new_block(std::max(size, std::min(grown, kBlockBytes)));
    } catch (...) {
      // The send fails; a ring of the thread's ending is not sent into again.
      if (ring.one_shot) retire(ring);
      throw;
    }
  }
  block->next.store(nullptr, std::memory_order_relaxed);
  block->used = 0;
  block->run = 0;
  if (ring.tail != nullptr) {
    ring.tail->used = ring.tail_used;
    ring.tail->run = ring.run.load(std::memory_order_relaxed);
    ring.tail->next.store(block, std::memory_order_release);
  } else {
    ring.first.store(block, std::memory_order_release);
  }
  ring.tail = block;
  ring.tail_used = 0;
  ring.run_size = 0;
  ring.tail_capacity = block->capacity;
  return block->data();
}

void QueueState::wake_receiver() {
  runtime::detail::WaiterPtr parked_receiver;
  {
    std::lock_guard lock(waiter_lock);
    parked_receiver = std::move(waiter);
    parked.store(false, std::memory_order_relaxed);
  }
  if (parked_receiver) parked_receiver->wake();
}

void QueueState::retire(Ring& ring) {
  free.fetch_add(std::exchange(ring.credits, 0), std::memory_order_relaxed);
  ring.retired.store(true, std::memory_order_seq_cst);
  // The receiver frees the ring once it has taken the rest.
  if (parked.load(std::memory_order_seq_cst)) wake_receiver();
}

}  // namespace detail

ElementSender::ElementSender(const ElementSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->waiter_lock);
    ++state_->senders;
  }
}

void ElementSender::release() {
  if (!state_) return;
  runtime::detail::WaiterPtr parked;
  {
    std::lock_guard lock(state_->waiter_lock);
    if (--state_->senders == 0) {
      state_->senders_gone.store(true, std::memory_order_release);
      parked = std::move(state_->waiter);
      state_->parked.store(false, std::memory_order_relaxed);
    }
  }
  if (parked) parked->wake();
}

namespace {

// On any thread. Each ring's `taken` is read before its `published`, so that the difference is never below
// zero; still, while the rings are read one after another, entries the receiver takes hand their credits to
// rings read later, so the sum is capped at the capacity.
std::size_t queued(detail::QueueState& s) {
  std::lock_guard lock(s.registry_lock);
  std::uint64_t n = 0;
  for (const auto& r : s.rings) {
    const std::uint32_t taken = r->taken.load(std::memory_order_acquire);
    n += r->published.load(std::memory_order_acquire) - taken;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, s.capacity));
}

}  // namespace

std::size_t ElementSender::len() const { return queued(*state_); }

std::size_t detail::registered_rings(const ElementSender& tx) {
  std::lock_guard lock(tx.state_->registry_lock);
  return tx.state_->rings.size();
}

bool ElementSender::is_closed() const { return !state_->receiver_alive.load(std::memory_order_acquire); }

std::optional<std::size_t> ElementReceiver::try_recv_many(PackedEntries& out, std::size_t limit) {
  if (limit == 0) return 0;
  detail::QueueState& s = *state_;
  // Read before the rings: once every sender is gone, everything they queued is in the rings.
  const bool senders_gone = s.senders_gone.load(std::memory_order_acquire);
  const std::size_t got =
      detail::collect(s, limit, [&out](ByteView run, std::size_t count) { out.append_entries(run, count); });
  if (got != 0) return got;
  if (senders_gone) return 0;
  return std::nullopt;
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

std::size_t ElementReceiver::len() const { return queued(*state_); }

bool ElementReceiver::is_closed() const { return state_->senders_gone.load(std::memory_order_acquire); }

void ElementReceiver::release() {
  if (!state_) return;
  detail::QueueState& s = *state_;
  s.receiver_alive.store(false, std::memory_order_release);
  {
    std::lock_guard lock(s.waiter_lock);
    s.waiter.reset();
    s.parked.store(false, std::memory_order_relaxed);
  }
  // What is queued is dropped, and its blocks go back; a send still under way ends in its ring, which goes
  // with the queue.
  detail::collect(s, std::numeric_limits<std::size_t>::max(), [](ByteView, std::size_t) {});
}

std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity) {
  return make_element_queue(capacity, detail::Fencing::ProcessBarrier);
}

std::pair<ElementSender, ElementReceiver> make_element_queue(std::size_t capacity, detail::Fencing fencing) {
  if (capacity == 0 || capacity > UINT32_MAX)
    throw std::invalid_argument("queue capacity must be 1 .. 4294967295");
  auto s = std::make_shared<detail::QueueState>(detail::next_queue_id(), capacity,
                                                fencing == detail::Fencing::ProcessBarrier);
  return {ElementSender(s), ElementReceiver(std::move(s))};
}

}  // namespace korva::publisher
