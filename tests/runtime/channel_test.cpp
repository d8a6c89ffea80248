/*
 * Exercises the bounded channel from both ends: order, exact capacity, fairness among waiting
 * senders, closing from either side, and races between coroutines and plain threads. A typical
 * test feeds a channel with try_send or spawned send coroutines and drains it through block_on. An
 * end is dropped by moving it into a short-lived local. Where a sender has to be parked at a known
 * point, the test polls the runtime's context by hand before it looks at the state. The last test
 * checks the slot permutation of the storage blocks without building a channel.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/channel_queue.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosingDeliversEverythingQueued) {
  // Both receive forms must drain all 500 elements and then report the end: recv with an empty
  // optional, recv_many with a count of 0.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "recv_many" : "recv");
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(1000);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.try_send(i));
    { auto gone = std::move(tx); }
    std::vector<int> got =
        rt.block_on([](Receiver<int>& rx, bool batch) -> asio::awaitable<std::vector<int>> {
          std::vector<int> out;
          if (batch) {
            // 500 is not a multiple of 7 (71 * 7 = 497), so at least one batch comes back shorter
            // than the limit and must not be taken for the end.
            while (co_await rx.recv_many(out, 7) > 0) {
            }
          } else {
            while (auto v = co_await rx.recv()) out.push_back(*v);
          }
          co_return out;
        }(rx, batch));
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(rx.is_terminated());
  }
}

TEST(Channel, ForeignThreadsTrySendLoseAndDuplicateNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(64);
  std::vector<std::thread> producers;
  std::atomic<int> full_seen{0};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t, &full_seen]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range: thread 2 sends 40000 to 59999. Together the ranges
        // cover 0 to 159999 without a gap, which the sorted check relies on.
        int v = t * kPerThread + i;
        for (;;) {
          auto r = tx.try_send(v);
          if (r) break;
          ASSERT_EQ(r.error(), SendError::Full);
          // A refused element comes back unchanged. ASSERT returns only from this thread's lambda,
          // so a failure here ends one producer, not the test.
          ASSERT_EQ(r.rejected(), v);
          full_seen.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(tx); }  // the channel closes once every producer thread is done
  // Drains before joining: the channel holds only 64 elements, so the producers cannot finish
  // until someone receives, and joining first would hang.
  std::vector<int> got = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    std::vector<int> batch;
    for (;;) {
      // Alternate both receive forms.
      if (out.size() % 2 == 0) {
        // Taking one element turns an even count odd, so the batch form follows; which form comes
        // after that depends on how many elements the batch brought.
        auto v = co_await rx.recv();
        if (!v) break;
        out.push_back(*v);
      } else {
        // recv_many appends to the vector it is given, so without the clear the elements of
        // earlier batches would be copied into out again.
        batch.clear();
        if (co_await rx.recv_many(batch, 100) == 0) break;
        out.insert(out.end(), batch.begin(), batch.end());
      }
    }
    co_return out;
  }(rx));
  for (auto& p : producers) p.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  // Elements of different threads interleave, so arrival order is not checked. Once sorted, a lost
  // or repeated element shows as a value that differs from its index.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, FullChannelMakesSendWaitAndTrySendReportFull) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::Full);
  EXPECT_EQ(full.rejected(), 3);
  EXPECT_EQ(rx.len(), 2u);

  // The lambda captures nothing and takes the sender by value: parameters live in the coroutine's
  // frame, while captures would die with the temporary closure at the end of this statement.
  auto waiting = spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await tx.send(4));
  }(tx));
  // Let the sender run as far as it can: it must still be waiting.
  rt.context().restart();
  rt.context().poll();
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(rx.len(), 2u);

  // Taking 1 makes room for the parked sender, whose 4 then queues behind 2.
  EXPECT_EQ(rx.try_recv(), 1);
  bool sent = rt.block_on(waiting.join()).value();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, WaitingSendersAreServedInArrivalOrderAndNotOvertaken) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<JoinHandle<bool>> senders;
  // Starting the senders one at a time, each polled until it waits, fixes their arrival order.
  auto start_sender = [&](int v) {
    senders.push_back(spawn(rt.executor(), [](Sender<int> tx, int v) -> asio::awaitable<bool> {
      co_return static_cast<bool>(co_await tx.send(v));
    }(tx, v)));
    // An io_context that has stopped, for instance by running out of work, ignores poll() until it
    // is restarted.
    rt.context().restart();
    rt.context().poll();  // runs the new sender until it waits
  };
  for (int v = 1; v <= 4; ++v) start_sender(v);

  std::vector<int> got;
  // Round 0 takes 0 and its room goes to sender 1; round 1 takes 1, and sender 5 then joins behind
  // the others. Only round 1 polls, so in the rest the next element must be there without this
  // thread having run its sender; value() throws if it is not.
  for (int round = 0; round < 6; ++round) {
    got.push_back(rx.try_recv().value());
    // The room that just appeared belongs to the longest-waiting sender, even before it runs again.
    if (round < 5) {
      // No sender uses -1, so if this send overtook the queue it would also show up in got.
      auto late = tx.try_send(-1);
      ASSERT_FALSE(late) << "round " << round;
      EXPECT_EQ(late.error(), SendError::Full);
    }
    if (round == 1) start_sender(5);  // arrives while others wait: queues behind them
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& s : senders) EXPECT_TRUE(rt.block_on(s.join()).value());
  // With the channel empty and nobody waiting, a plain try_send gets the room again.
  EXPECT_TRUE(tx.try_send(6));
}

TEST(Channel, DroppedReceiverMakesSendersSeeClosed) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  auto waiting = spawn(rt.executor(), [](Sender<std::string> tx) -> asio::awaitable<std::string> {
    auto r = co_await tx.send("waiting");
    // Packs the outcome into one string, so that a single comparison checks both the error and the
    // element handed back.
    co_return r ? std::string("sent") : std::string(to_string(r.error())) + ":" + r.rejected();
  }(tx));
  // "queued" fills the channel, so the sender parks here. Dropping the receiver earlier would test
  // a send to a closed channel instead of the wake-up of a waiting one.
  rt.context().poll();
  EXPECT_FALSE(waiting.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(rt.block_on(waiting.join()).value(), "channel closed:waiting");
  auto r = tx.try_send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ManyWaitingSendersAllGetThrough) {
  constexpr int kSenders = 6;
  constexpr int kEach = 3000;
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(1);
  // One slot for six senders forces them to wait on each other. Once tx is dropped, the detached
  // coroutines hold the only senders, so the receive loop ends when the last of them finishes.
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        rt.executor(),
        [](Sender<int> tx, int s) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            // Encodes sender and position in one number: 7002 is sender 2, position 1002. The
            // check below undoes it with / and %.
            if (!co_await tx.send(s * kEach + i)) co_return;
          }
        }(tx, s),
        asio::detached);
  }
  { auto gone = std::move(tx); }
  std::vector<int> got = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
  // Each sender's elements arrive in its own order.
  std::vector<int> last(kSenders, -1);
  for (int v : got) {
    // Positions must rise strictly within a sender. Together with the total of 18000 this leaves
    // no place for a lost or repeated element.
    EXPECT_GT(v % kEach, last[v / kEach]);
    last[v / kEach] = v % kEach;
  }
}

TEST(Channel, CapacityRange) {
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value; it is accepted as a bound and
  // reported exactly, while 0 throws.
  auto [tx, rx] = make_channel<int>(4294967295u);
  EXPECT_EQ(tx.capacity(), 4294967295u);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

TEST(Channel, BatchReceiveTakesAtMostTheLimit) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(100);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.try_send(i));
  std::vector<int> out;
  EXPECT_EQ(rt.block_on(rx.recv_many(out, 4)), 4u);
  // A limit of 0 returns 0 although six elements are queued, so a count of 0 means the end of the
  // channel only when the limit was above 0.
  EXPECT_EQ(rt.block_on(rx.recv_many(out, 0)), 0u);
  EXPECT_EQ(rt.block_on(rx.recv_many(out, 100)), 6u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rx.len(), 0u);
  EXPECT_FALSE(rx.is_closed());
}

TEST(Channel, ReceiverWaitsForForeignThreadWithoutTheRuntimeStopping) {
  // Nothing but the parked receive keeps the io_context busy while the foreign thread sleeps.
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(1);
  // The closure owns the only sender, so the channel may close right after the send; 42 must
  // arrive all the same.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)tx.try_send(42);
  });
  EXPECT_EQ(rt.block_on(rx.recv()), 42);
  producer.join();
}

}  // namespace
}  // namespace korva::runtime

namespace korva::runtime {
namespace {

TEST(Channel, ASenderThatGaveUpDoesNotSwallowTheNextOnesWakeUp) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  for (int round = 1; round <= 50; ++round) {
    // A sender waits for room and gives up; a second one waits; one slot frees up.
    EXPECT_FALSE(rt.block_on(timeout(1ms, tx.send(-1)))) << "room appeared in a full channel";
    auto second = spawn(rt.executor(), [](Sender<int> tx, int v) -> asio::awaitable<bool> {
      co_return static_cast<bool>(co_await tx.send(v));
    }(tx, round));
    rt.context().restart();
    rt.context().poll();
    // Round 1 takes 0 and lets 1 in, round 2 takes 1, and so on. If the freed slot went to the
    // sender that timed out, the second one would wait for good and the join below would hang.
    EXPECT_EQ(rx.try_recv(), round - 1);
    EXPECT_TRUE(rt.block_on(second.join()).value());
  }
  EXPECT_EQ(rx.len(), 1u);
}

}  // namespace
}  // namespace korva::runtime

namespace korva::runtime {
namespace {

TEST(Channel, CapacityIsExactAcrossStorageBlocks) {
  // Storage comes in blocks of 31 elements; the bound must hold wherever the positions fall.
  for (std::size_t capacity : {1u, 2u, 30u, 31u, 32u, 61u, 62u, 63u, 100u}) {
    SCOPED_TRACE(capacity);
    Runtime rt(1);
    auto [tx, rx] = make_channel<int>(capacity);
    int next_in = 0;
    int next_out = 0;
    // Sends until refused and returns how many went in, which measures the free room from outside.
    // next_in moves only on success, so the refused number is the first one sent next time.
    auto fill = [&] {
      std::size_t sent = 0;
      while (tx.try_send(next_in)) {
        ++next_in;
        ++sent;
      }
      return sent;
    };
    ASSERT_EQ(fill(), capacity);
    // The different amounts move the start of the queue across block boundaries. For capacity 30
    // they are 1, 7, 30, 29 and 30 after the clamp, so the start moves to positions 1, 8, 38, 67
    // and 97.
    for (std::size_t take : {std::size_t{1}, std::size_t{7}, capacity, std::size_t{29}, std::size_t{31}}) {
      take = std::min(take, capacity);
      std::vector<int> out;
      // The clamp keeps take within what is queued, so this returns without waiting.
      ASSERT_EQ(rt.block_on(rx.recv_many(out, take)), take);
      for (int v : out) ASSERT_EQ(v, next_out++);
      EXPECT_EQ(rx.len(), capacity - take);
      ASSERT_EQ(fill(), take) << "room after taking " << take;
      EXPECT_EQ(tx.len(), capacity);
    }
    while (auto v = rx.try_recv()) ASSERT_EQ(*v, next_out++);
    EXPECT_EQ(next_out, next_in);
  }
}

// An element that counts the live copies of its token, so that nothing the channel holds goes unnoticed.
struct Tracked {
  int producer = 0;
  int seq = 0;
  std::shared_ptr<int> token;
};

// Four coroutines using send and four threads using try_send race one receiver that leaves after
// 20000 elements. Sequence numbers check the order per producer, the rejected element shows that a
// failed send gives its value back, and the token's use count shows that the channel freed what it
// held.
TEST(Channel, ProducersRacingTheEndOfTheReceiverLoseNothing) {
  constexpr int kCoroutines = 4;
  constexpr int kThreads = 4;
  constexpr int kReceived = 20000;
  auto token = std::make_shared<int>(0);
  Runtime rt(4);
  auto [tx, rx] = make_channel<Tracked>(8);
  Sender<Tracked> keep = tx;  // keeps the channel's storage beyond the receiver's end
  // Each producer sends until the receiver is gone, then checks that the element came back.
  auto producer = [](Sender<Tracked> tx, int p, std::shared_ptr<int> token) -> asio::awaitable<bool> {
    for (int i = 0;; ++i) {
      Tracked element{p, i, token};  // a braced temporary inside co_await is destroyed twice by g++ 12
      auto r = co_await tx.send(std::move(element));
      if (r) continue;
      const bool came_back =
          r.error() == SendError::Closed && r.rejected().seq == i && r.rejected().producer == p;
      co_return came_back;
    }
  };
  std::vector<JoinHandle<bool>> coroutines;
  for (int p = 0; p < kCoroutines; ++p) coroutines.push_back(spawn(rt.executor(), producer(tx, p, token)));
  std::vector<std::thread> threads;
  std::atomic<int> threads_ok{0};
  for (int p = kCoroutines; p < kCoroutines + kThreads; ++p) {
    threads.emplace_back([tx = tx, p, token, &threads_ok]() mutable {
      for (int i = 0;; ++i) {
        auto r = tx.try_send(Tracked{p, i, token});
        if (r) continue;
        if (r.error() == SendError::Closed) {
          if (r.rejected().seq == i) threads_ok.fetch_add(1);
          return;
        }
        --i;  // full: the same element again
        std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(kCoroutines + kThreads, -1);
  bool in_order = true;
  // The coroutine owns the receiver so that it can drop it in mid-traffic. It joins the producers
  // afterwards, since they end only when a send fails.
  std::vector<bool> outcomes =
      rt.block_on([](Receiver<Tracked> rx, std::vector<int>& last, bool& in_order,
                     std::vector<JoinHandle<bool>>& coroutines) -> asio::awaitable<std::vector<bool>> {
        for (int n = 0; n < kReceived; ++n) {
          auto v = co_await rx.recv();
          if (!v) break;
          in_order = in_order && v->seq > last[v->producer];
          last[v->producer] = v->seq;
        }
        { auto gone = std::move(rx); }  // while the producers are still sending
        std::vector<bool> out;
        for (auto& c : coroutines) out.push_back((co_await c.join()).value());
        co_return out;
      }(std::move(rx), last, in_order, coroutines));
  // Each thread's closure holds a copy of the token, so the threads must be gone before the use
  // count can fall to 1.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(outcomes, std::vector<bool>(kCoroutines, true));
  EXPECT_EQ(threads_ok.load(), kThreads);
  // Whatever was queued, also by a send still writing when the receiver went, was dropped with it.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(keep.is_closed());
}

// Every position of a block maps to the slot i * stride % 31, and the positions fill every slot once, for
// element sizes that give different strides.
template <class T>
void expect_spread_is_the_stride_permutation() {
  using Queue = detail::ChannelQueue<T>;
  std::vector<bool> used(Queue::kBlockSlots, false);
  for (std::uint32_t i = 0; i < Queue::kBlockSlots; ++i) {
    const std::uint32_t slot = Queue::spread(i);
    // With a stride of 4, for example, position 8 would go to slot 32 % 31 = 1. As 31 is prime,
    // any stride that is not a multiple of it reaches every slot.
    EXPECT_EQ(slot, i * Queue::kStride % Queue::kBlockSlots)
        << "position " << i << ", stride " << Queue::kStride;
    // Has to stop the function: a slot out of range would index past the end of used.
    ASSERT_LT(slot, Queue::kBlockSlots);
    EXPECT_FALSE(used[slot]) << "slot " << slot << " used twice";
    used[slot] = true;
  }
}

// The three payload structs have sizes that are multiples of their alignment of 8, so sizeof
// equals the array length, with no padding.
struct alignas(8) Bytes24 {
  unsigned char b[24];
};
struct alignas(8) Bytes120 {
  unsigned char b[120];
};
struct alignas(8) Bytes4000 {
  unsigned char b[4000];
};

TEST(ChannelQueue, SpreadIsTheStridePermutation) {
  // Small elements are spread apart, while 4000-byte ones keep stride 1, where slot and position
  // are the same.
  EXPECT_GT(detail::ChannelQueue<int>::kStride, 1u);
  EXPECT_EQ(detail::ChannelQueue<Bytes4000>::kStride, 1u);
  expect_spread_is_the_stride_permutation<char>();
  expect_spread_is_the_stride_permutation<int>();
  expect_spread_is_the_stride_permutation<Bytes24>();
  expect_spread_is_the_stride_permutation<Bytes120>();
  expect_spread_is_the_stride_permutation<Bytes4000>();
}

}  // namespace
}  // namespace korva::runtime
