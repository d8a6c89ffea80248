#include "publisher/element_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "protobuf_messages/encode.h"

namespace korva::publisher {
namespace {

PackedElement element(std::int32_t job_id, std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + job_id);
  return PackedElement{job_id, std::move(payload)};
}

// Both ways the sends and a parked receiver see each other: the tests of several threads run under each.
class ElementQueueUnder : public testing::TestWithParam<detail::Fencing> {};

INSTANTIATE_TEST_SUITE_P(Fencing, ElementQueueUnder,
                         testing::Values(detail::Fencing::ProcessBarrier, detail::Fencing::EverySend),
                         [](const testing::TestParamInfo<detail::Fencing>& info) {
                           return info.param == detail::Fencing::ProcessBarrier ? "ProcessBarrier"
                                                                                : "EverySend";
                         });

// Receives everything queued now, in one batch of entries.
PackedEntries take_all(ElementReceiver& rx) {
  PackedEntries out;
  while (rx.try_recv_many(out, 1000).value_or(0) > 0) {
  }
  return out;
}

// Receives on `io` until the end, in batches of up to `limit`, handing each element to `see` in the order
// of its batch.
void receive_each(asio::io_context& io, ElementReceiver& rx, std::size_t limit,
                  std::function<void(const PackedElement&)> see) {
  asio::co_spawn(
      io,
      [&rx, limit, see = std::move(see)]() -> asio::awaitable<void> {
        PackedEntries batch;
        for (;;) {
          const std::size_t n = co_await rx.recv_many(batch, limit);
          if (n == 0) co_return;
          ByteView rest = batch.bytes();
          for (std::size_t i = 0; i < n; ++i) {
            see(entry_element(rest));
            rest = rest.subspan(entry_size(rest));
          }
          EXPECT_TRUE(rest.empty()) << "a batch holds its entries and nothing else";
          batch.pop_front(n, batch.bytes().size());
        }
      },
      asio::detached);
}

TEST(ElementQueue, EntriesAreTheBatchEncoderBytesForEveryJobIdAndPayloadSize) {
  // Job ids of 1 to 10 varint bytes, payloads of 0 bytes to more than a block (an entry of its own block).
  std::vector<PackedElement> elements;
  for (std::int32_t id : {0, 1, -1, 127, 128, INT32_MAX, INT32_MIN}) {
    for (std::size_t size : {0u, 1u, 127u, 128u, 16384u, 70000u}) elements.push_back(element(id, size));
  }
  auto [tx, rx] = make_element_queue(1000);
  for (const auto& e : elements) ASSERT_TRUE(tx.try_send(e));
  EXPECT_EQ(rx.len(), elements.size());
  const PackedEntries entries = take_all(rx);
  EXPECT_EQ(entries.size(), elements.size());
  const Bytes expected = protobuf_messages::encode_packed_batch(elements);
  ASSERT_EQ(entries.bytes().size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entries.bytes().begin()));
  // Each entry reads back as its element, and its size is what the batch encoder counts for it.
  ByteView rest = entries.bytes();
  for (const auto& e : elements) {
    EXPECT_EQ(entry_element(rest), e);
    const std::size_t size = entry_size(rest);
    EXPECT_EQ(size, protobuf_messages::encoded_len_packed_batch(std::vector{e}));
    rest = rest.subspan(size);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(ElementQueue, RunsOfOneEntrySizeAndTheirChangesArriveExactlyUnderEveryLimit) {
  // The receiver walks on by an entry's size while the next ones have the same length: runs of 1 to 40 equal
  // entries, changes by one byte, entries whose length takes two bytes (a body of 128 and more) between them,
  // across several blocks, each taken in batches of every limit.
  std::vector<PackedElement> elements;
  std::int32_t id = 1;
  for (int repeat = 0; repeat < 4; ++repeat) {
    for (std::size_t run : {1u, 2u, 3u, 8u, 9u, 40u}) {
      for (std::size_t size : {10u, 11u, 10u, 0u, 124u, 125u, 126u, 300u, 10u}) {
        for (std::size_t i = 0; i < run; ++i) elements.push_back(element(id++ % 100, size));
      }
    }
  }
  ASSERT_GT(protobuf_messages::encoded_len_packed_batch(elements), 128u * 1024) << "several blocks";
  for (std::size_t limit : {1u, 2u, 5u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(limit);
    auto [tx, rx] = make_element_queue(elements.size());
    for (const auto& e : elements) ASSERT_TRUE(tx.try_send(e));
    std::size_t next = 0;
    while (next < elements.size()) {
      PackedEntries batch;
      ASSERT_EQ(rx.try_recv_many(batch, limit), std::min(limit, elements.size() - next));
      const std::vector<PackedElement> expected(
          elements.begin() + static_cast<std::ptrdiff_t>(next),
          elements.begin() + static_cast<std::ptrdiff_t>(next + batch.size()));
      const Bytes encoded = protobuf_messages::encode_packed_batch(expected);
      ASSERT_TRUE(std::equal(encoded.begin(), encoded.end(), batch.bytes().begin(), batch.bytes().end()))
          << "batch from element " << next;
      next += batch.size();
    }
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(ElementQueue, EntriesTakenWhileARunOfOneSizeIsWrittenArriveExactly) {
  // Sends and receives in turn, so that the receiver takes part of a run the sender is still writing: from
  // inside a run, from its start, from before it (entries of other sizes first), runs of sizes whose length
  // takes two bytes and of 256 bytes and more, runs across blocks. Each step sends `count` elements of
  // `payload` bytes, then receives up to `limit`.
  struct Step {
    std::size_t count;
    std::size_t payload;
    std::size_t limit;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{10, 8, 3}, {5, 8, 100}, {3, 9, 2}, {4, 8, 1000}, {1, 8, 1000}},
      {{1, 8, 1}, {1, 8, 1}, {1, 9, 1}, {1, 8, 2}, {2, 8, 1}, {0, 8, 1000}},
      {{3, 8, 1}, {3, 9, 0}, {3, 10, 4}, {6, 10, 1000}},
      {{4, 200, 2}, {4, 300, 3}, {4, 8, 5}, {4, 300, 1000}, {2, 0, 1}, {2, 0, 1000}},
      {{500, 20, 499}, {400, 20, 1}, {300, 20, 350}, {200, 21, 1000}, {1000, 20, 1000}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    auto [tx, rx] = make_element_queue(10000);
    std::deque<PackedElement> queued;
    std::int32_t id = 1;
    // Twice over, so that the second pass writes into blocks drained in the first.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Step& step : scripts[i]) {
        for (std::size_t n = 0; n < step.count; ++n) {
          queued.push_back(element(id++ % 200, step.payload));
          ASSERT_TRUE(tx.try_send(queued.back()));
        }
        if (step.limit == 0) continue;
        PackedEntries batch;
        const std::size_t expected_count = std::min(step.limit, queued.size());
        ASSERT_EQ(rx.try_recv_many(batch, step.limit).value_or(0), expected_count);
        const std::vector<PackedElement> expected(
            queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(expected_count));
        queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(expected_count));
        const Bytes encoded = protobuf_messages::encode_packed_batch(expected);
        ASSERT_TRUE(std::equal(encoded.begin(), encoded.end(), batch.bytes().begin(), batch.bytes().end()));
      }
    }
  }
}

TEST(ElementQueue, PayloadWrittenInPlace) {
  auto [tx, rx] = make_element_queue(4);
  ASSERT_TRUE(tx.try_send(9, 3, [](std::uint8_t* out) {
    out[0] = 'a';
    out[1] = 'b';
    out[2] = 'c';
  }));
  EXPECT_EQ(rx.try_recv(), (PackedElement{9, Bytes{'a', 'b', 'c'}}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ElementQueue, CapacityCountsElementsAndFreesAsTheyAreReceived) {
  auto [tx, rx] = make_element_queue(3);
  for (std::int32_t id : {1, 2, 3}) ASSERT_TRUE(tx.try_send(element(id, 10)));
  auto full = tx.try_send(element(4, 10));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), runtime::SendError::Full);
  PackedEntries two;
  EXPECT_EQ(rx.try_recv_many(two, 2), 2u);
  EXPECT_EQ(tx.len(), 1u);
  for (std::int32_t id : {5, 6}) ASSERT_TRUE(tx.try_send(element(id, 10)));
  EXPECT_FALSE(tx.try_send(element(7, 10)));
  std::vector<std::int32_t> ids;
  while (auto e = rx.try_recv()) ids.push_back(e->job_id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 5, 6}));
}

TEST(ElementQueue, ReceiverGoneClosesAndSendersGoneEndsAfterTheRest) {
  {
    auto [tx, rx] = make_element_queue(8);
    ASSERT_TRUE(tx.try_send(element(1, 10)));
    { auto gone = std::move(rx); }
    auto closed = tx.try_send(element(2, 10));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), runtime::SendError::Closed);
    EXPECT_TRUE(tx.is_closed());
  }
  auto [tx, rx] = make_element_queue(8);
  auto copy = tx;
  ASSERT_TRUE(copy.try_send(element(1, 10)));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "a copy is still alive";
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.is_closed());
  PackedEntries out;
  EXPECT_EQ(rx.try_recv_many(out, 10), 1u) << "what was queued is still received";
  EXPECT_EQ(rx.try_recv_many(out, 10), 0u) << "then the end";
}

TEST(ElementQueue, LimitIsKeptAcrossBlocksAndEverythingArrivesInOrder) {
  // 100000 elements of 100 bytes fill many blocks; drained ones are reused or freed on the way.
  constexpr std::int32_t kCount = 100000;
  auto [tx, rx] = make_element_queue(kCount);
  std::deque<PackedElement> expected;
  auto send = [&](PackedElement e) {
    expected.push_back(e);
    return static_cast<bool>(tx.try_send(e));
  };
  for (std::int32_t id = 1; id <= kCount; ++id) ASSERT_TRUE(send(element(id, 100)));
  std::size_t batches = 0;
  for (;; ++batches) {
    PackedEntries batch;
    const std::size_t n = rx.try_recv_many(batch, 1000).value_or(0);
    if (n == 0) break;
    ASSERT_LE(n, 1000u);
    ByteView rest = batch.bytes();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(entry_element(rest), expected.front());
      expected.pop_front();
      rest = rest.subspan(entry_size(rest));
    }
    // Room again once received: the queue keeps being written while it is read.
    if (batches < 50) {
      ASSERT_TRUE(send(element(static_cast<std::int32_t>(batches), 1)));
    }
  }
  EXPECT_TRUE(expected.empty());
}

TEST_P(ElementQueueUnder, SendersOnManyThreadsAndAWaitingReceiverLoseNothing) {
  constexpr int kThreads = 4;
  constexpr std::int32_t kPerThread = 50000;
  auto [tx, rx] = make_element_queue(1000, GetParam());
  std::vector<std::int32_t> last(kThreads, -1);
  std::size_t received = 0;
  bool ordered = true;
  asio::io_context io;
  receive_each(io, rx, 500, [&](const PackedElement& e) {
    const int thread = e.job_id / kPerThread;
    ordered = ordered && e.job_id % kPerThread == last[thread] + 1 && e.payload.size() == 8;
    last[thread] = e.job_id % kPerThread;
    ++received;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx, t]() mutable {
      for (std::int32_t i = 0; i < kPerThread;) {
        // A full queue is retried: the test wants every element through.
        if (sender.try_send(element(t * kPerThread + i, 8))) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  std::thread receiver([&io] { io.run(); });
  for (auto& t : threads) t.join();
  receiver.join();
  EXPECT_EQ(received, static_cast<std::size_t>(kThreads) * kPerThread);
  EXPECT_TRUE(ordered) << "each sender's elements arrive in its order";
}

TEST_P(ElementQueueUnder, RunsOfChangingSizesTakenWhileTheyAreWrittenArriveWhole) {
  // One thread sends runs of 1 to 60 elements of one size, the sizes changing between runs (one-byte and
  // two-byte lengths, 256 bytes and more), while the receiver takes whatever is there: each element arrives
  // once, in order, with its own payload.
  constexpr std::int32_t kCount = 200000;
  const auto payload_of = [](std::int32_t id) -> std::size_t {
    constexpr std::size_t kSizes[] = {8, 9, 8, 0, 120, 130, 8, 400, 10};
    const std::uint32_t run = static_cast<std::uint32_t>(id) / 37 + static_cast<std::uint32_t>(id) / 61;
    return kSizes[run % std::size(kSizes)];
  };
  auto [tx, rx] = make_element_queue(5000, GetParam());
  std::thread sender([tx = std::move(tx), &payload_of]() mutable {
    for (std::int32_t id = 0; id < kCount;) {
      if (tx.try_send(element(id % 1000, payload_of(id)))) {
        ++id;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::int32_t next = 0;
  bool whole = true;
  asio::io_context io;
  receive_each(io, rx, 300, [&](const PackedElement& e) {
    whole = whole && e == element(next % 1000, payload_of(next));
    ++next;
  });
  io.run();
  sender.join();
  EXPECT_EQ(next, kCount);
  EXPECT_TRUE(whole) << "every element arrives as it was sent";
}

TEST_P(ElementQueueUnder, EntriesWhoseSizeChangesOnEverySendTakenAsTheyArePublishedArriveWhole) {
  // Every send starts a run of its own size, and blocks fill every few hundred sends, while the receiver
  // takes what is published the moment it is: a receiver that counts an entry by a run noted after the entry
  // was published, or by the run of the next block, takes bytes that are not that entry.
  constexpr std::int32_t kCount = 300000;
  const auto payload_of = [](std::int32_t id) -> std::size_t { return id % 2 == 0 ? 8 : 200; };
  auto [tx, rx] = make_element_queue(2000, GetParam());
  std::atomic<bool> done{false};
  std::thread sender([tx = std::move(tx), &payload_of, &done]() mutable {
    for (std::int32_t id = 0; id < kCount;) {
      if (tx.try_send(element(id % 1000, payload_of(id)))) {
        ++id;
      } else if (tx.is_closed()) {
        break;
      }
    }
    done.store(true);
  });
  std::int32_t next = 0;
  bool whole = true;
  PackedEntries batch;
  while (whole && next < kCount) {
    const bool sent_all = done.load();
    const std::size_t n = rx.try_recv_many(batch, 7).value_or(0);
    if (n == 0 && sent_all) break;
    ByteView rest = batch.bytes();
    for (std::size_t i = 0; i < n && whole; ++i) {
      const std::size_t size = rest.size() < 2 ? rest.size() + 1 : entry_size(rest);
      whole = size <= rest.size() && entry_element(rest) == element(next % 1000, payload_of(next));
      if (whole) rest = rest.subspan(size);
      ++next;
    }
    whole = whole && rest.empty();
    batch.pop_front(n, batch.bytes().size());
  }
  // Closed, so that a sender still sending after a fault stops.
  { const ElementReceiver gone = std::move(rx); }
  sender.join();
  EXPECT_TRUE(whole) << "every element arrives as it was sent, element " << next;
  EXPECT_EQ(next, kCount);
}

// Sends `count` elements of job ids first, first + 1, ... from this thread, retrying while the queue is full;
// stops at Closed. Returns how many were accepted.
std::int32_t send_run(ElementSender& tx, std::int32_t first, std::int32_t count) {
  std::int32_t i = 0;
  while (i < count) {
    auto sent = tx.try_send(element(first + i, 8));
    if (sent) {
      ++i;
    } else if (sent.error() == runtime::SendError::Closed) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  return i;
}

// Each thread's elements (job ids thread * kSpan + 0, 1, ...) as they are received: in their order or not.
struct PerThreadOrder {
  static constexpr std::int32_t kSpan = 1 << 20;
  explicit PerThreadOrder(int threads) : next(static_cast<std::size_t>(threads), 0) {}
  // Takes the first `count` entries of `batch`.
  void see(const PackedEntries& batch, std::size_t count) {
    ByteView rest = batch.bytes();
    for (std::size_t i = 0; i < count; ++i) {
      const PackedElement e = entry_element(rest);
      rest = rest.subspan(entry_size(rest));
      auto& expected = next[static_cast<std::size_t>(e.job_id / kSpan)];
      ordered = ordered && e.job_id % kSpan == expected;
      expected = e.job_id % kSpan + 1;
    }
  }
  std::vector<std::int32_t> next;  // per thread: how many were received
  bool ordered = true;
};

// Receives on an io thread of its own until the end.
class OrderedReceiver {
 public:
  static constexpr std::int32_t kSpan = PerThreadOrder::kSpan;
  OrderedReceiver(ElementReceiver rx, int threads) : rx_(std::move(rx)), order_(threads) {
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Waits for the end (every sender gone, everything received).
  void join() { thread_.join(); }
  std::size_t received() const { return received_.load(); }
  bool ordered() const { return order_.ordered; }
  std::int32_t received_of(int thread) const { return order_.next[static_cast<std::size_t>(thread)]; }

 private:
  asio::awaitable<void> run() {
    PackedEntries batch;
    for (;;) {
      const std::size_t n = co_await rx_.recv_many(batch, 700);
      if (n == 0) co_return;
      order_.see(batch, n);
      received_ += n;
      batch.pop_front(n, batch.bytes().size());
    }
  }
  ElementReceiver rx_;
  PerThreadOrder order_;
  std::atomic<std::size_t> received_{0};
  asio::io_context io_;
  std::thread thread_;
};

TEST_P(ElementQueueUnder, AParkedReceiverIsWokenByTheNextSend) {
  // One element at a time, each received before the next is sent: the receiver parks between them, and a
  // send that missed it parked would leave its element waiting until the time-out.
  constexpr std::int32_t kCount = 10000;
  auto [tx, rx] = make_element_queue(100, GetParam());
  OrderedReceiver receiver(std::move(rx), 1);
  bool lost = false;
  for (std::int32_t i = 0; i < kCount && !lost; ++i) {
    ASSERT_TRUE(tx.try_send(element(i, 8)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (receiver.received() <= static_cast<std::size_t>(i) && !lost) {
      lost = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
  }
  { auto gone = std::move(tx); }
  receiver.join();
  EXPECT_FALSE(lost) << "a wake-up was lost";
  EXPECT_EQ(receiver.received(), static_cast<std::size_t>(kCount));
  EXPECT_TRUE(receiver.ordered());
}

TEST(ElementQueue, CapacityIsExactAcrossThreadsBelowTheChunkedSize) {
  // Below 1024 elements every credit is taken alone: eight threads racing for 1000 places get exactly 1000.
  ASSERT_EQ(detail::credit_chunk(1023), 1u);
  auto [tx, rx] = make_element_queue(1000);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, sender = tx, t]() mutable {
      for (int i = 0; i < 400; ++i) {
        if (sender.try_send(element(t, 8))) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1000);
  EXPECT_EQ(rx.len(), 1000u);
  auto full = tx.try_send(element(9, 8));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), runtime::SendError::Full);
  EXPECT_EQ(take_all(rx).size(), 1000u);
  EXPECT_EQ(rx.len(), 0u);
  EXPECT_TRUE(tx.try_send(element(9, 8))) << "room again once received";
}

TEST(ElementQueue, ChunkedCreditsNeverExceedTheCapacityAndStrandAtMostAChunkPerIdleThread) {
  // A large queue hands credits out in chunks. Threads that sent once and then idle hold back at most a
  // chunk less one each while another thread fills the queue; more than the capacity is never queued, and
  // once the idle threads have ended the queue fills up to exactly its capacity.
  constexpr std::size_t kCapacity = 100000;
  constexpr int kIdle = 7;
  const std::size_t chunk = detail::credit_chunk(kCapacity);
  ASSERT_EQ(chunk, 195u);
  auto [tx, rx] = make_element_queue(kCapacity);
  std::atomic<int> sent_once{0};
  std::atomic<bool> end{false};
  std::vector<std::thread> idle;
  for (int t = 0; t < kIdle; ++t) {
    idle.emplace_back([&, sender = tx]() mutable {
      EXPECT_TRUE(sender.try_send(element(1, 8)));
      sent_once.fetch_add(1);
      while (!end.load()) std::this_thread::yield();
    });
  }
  while (sent_once.load() < kIdle) std::this_thread::yield();
  std::size_t filled = 0;
  while (tx.try_send(element(2, 8))) ++filled;
  const std::size_t queued_when_full = filled + kIdle;
  EXPECT_EQ(rx.len(), queued_when_full);
  EXPECT_LE(queued_when_full, kCapacity);
  EXPECT_GE(queued_when_full, kCapacity - (chunk - 1) * kIdle) << "at most a chunk less one per idle thread";
  end = true;
  for (auto& t : idle) t.join();
  // The ended threads gave their credits back: this thread gets every place that is left, and no more.
  std::size_t more = 0;
  while (tx.try_send(element(3, 8))) ++more;
  EXPECT_EQ(queued_when_full + more, kCapacity);
  EXPECT_EQ(rx.len(), kCapacity);
  EXPECT_EQ(take_all(rx).size(), kCapacity);
}

TEST_P(ElementQueueUnder, AThreadThatEndedLeavesItsElementsInOrderAndItsRingGoes) {
  auto [tx, rx] = make_element_queue(100000, GetParam());
  OrderedReceiver receiver(std::move(rx), 65);
  // One thread fills several blocks and ends at once; many short-lived threads send a few each.
  std::thread([sender = tx]() mutable { send_run(sender, 0, 50000); }).join();
  std::vector<std::thread> threads;
  for (int t = 1; t <= 64; ++t) {
    threads.emplace_back([sender = tx, t]() mutable { send_run(sender, t * OrderedReceiver::kSpan, 100); });
  }
  for (auto& t : threads) t.join();
  { auto gone = std::move(tx); }
  receiver.join();
  EXPECT_EQ(receiver.received(), 50000u + 64 * 100);
  EXPECT_TRUE(receiver.ordered());
}

TEST_P(ElementQueueUnder, SendersEndingWhileSendingLoseNothingAccepted) {
  // Threads send and then drop their senders and end while the receiver waits and drains: everything
  // accepted arrives, each thread's in its order; the receiver sees the end only after the last.
  constexpr int kThreads = 12;
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto [tx, rx] = make_element_queue(5000, GetParam());
    OrderedReceiver receiver(std::move(rx), kThreads);
    std::vector<std::int32_t> accepted(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&accepted, sender = tx, t]() mutable {
        accepted[static_cast<std::size_t>(t)] = send_run(sender, t * OrderedReceiver::kSpan, 10000);
        { auto gone = std::move(sender); }
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
    receiver.join();
    EXPECT_TRUE(receiver.ordered());
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(accepted[static_cast<std::size_t>(t)], 10000);
      EXPECT_EQ(receiver.received_of(t), 10000);
    }
  }
}

TEST_P(ElementQueueUnder, ReceiverGoneWhileThreadsSendClosesThemAndKeepsWhatArrivedInOrder) {
  constexpr int kThreads = 8;
  for (int repeat = 0; repeat < 5; ++repeat) {
    auto [tx, rx] = make_element_queue(3000, GetParam());
    std::vector<std::int32_t> accepted(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&accepted, sender = tx, t]() mutable {
        // Until the queue is closed: every send is accepted, full or closed.
        accepted[static_cast<std::size_t>(t)] = send_run(sender, t * OrderedReceiver::kSpan, INT32_MAX / 2);
      });
    }
    // Receives a while, then the receiver goes while the threads keep sending.
    PerThreadOrder order(kThreads);
    for (int batches = 0; batches < 20;) {
      PackedEntries batch;
      const std::size_t n = rx.try_recv_many(batch, 500).value_or(0);
      if (n == 0) continue;
      ++batches;
      order.see(batch, n);
    }
    { auto gone = std::move(rx); }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(order.ordered);
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send(element(1, 8));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), runtime::SendError::Closed);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_LE(order.next[static_cast<std::size_t>(t)], accepted[static_cast<std::size_t>(t)])
          << "what arrived was accepted, in the thread's order";
    }
  }
}

// Sends one element from its destructor: made before the thread's first send, it is destroyed after the
// thread's rings were retired.
struct SendsWhenDestroyed {
  ElementSender* tx = nullptr;
  bool accepted = true;  // whether the send is to be accepted or refused as full
  ~SendsWhenDestroyed() {
    if (tx != nullptr) {
      EXPECT_EQ(static_cast<bool>(tx->try_send(element(2, 8))), accepted);
    }
  }
};
thread_local SendsWhenDestroyed t_sends_when_destroyed;

TEST(ElementQueue, ASendFromTheThreadsEndIsStillQueued) {
  auto [tx, rx] = make_element_queue(10);
  ElementSender late = tx;  // outlives the thread
  std::thread([&late, sender = tx]() mutable {
    t_sends_when_destroyed.tx = &late;
    ASSERT_TRUE(sender.try_send(element(1, 8)));
  }).join();
  std::vector<std::int32_t> ids;
  while (auto e = rx.try_recv()) ids.push_back(e->job_id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(rx.len(), 0u);
}

TEST(ElementQueue, SendsFromThreadsEndsLeaveNoRingWhetherAcceptedOrRefused) {
  // Each send from a thread's end has a ring of its own: it must go once drained, also when the send was
  // refused, or rings would pile up for as long as the queue lives and every receive would walk them.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    auto [tx, rx] = make_element_queue(refused ? 1 : 1000);
    ElementSender late = tx;  // outlives the threads
    if (refused) {
      ASSERT_TRUE(tx.try_send(element(1, 8)));  // full from here on
    }
    for (int t = 0; t < 50; ++t) {
      std::thread([&late, refused, sender = tx]() mutable {
        t_sends_when_destroyed.tx = &late;
        t_sends_when_destroyed.accepted = !refused;
        EXPECT_NE(static_cast<bool>(sender.try_send(element(3, 8))), refused);
      }).join();
    }
    EXPECT_EQ(take_all(rx).size(), refused ? 1u : 100u);
    EXPECT_EQ(take_all(rx).size(), 0u);
    EXPECT_EQ(detail::registered_rings(tx), refused ? 1u : 0u) << "only this thread's ring is left";
  }
}

TEST(ElementQueue, LenFromAnotherThreadNeverExceedsTheCapacity) {
  // len() reads the rings while the receiver takes from them and senders take the credits it gives back.
  constexpr std::size_t kCapacity = 64;
  auto [tx, rx] = make_element_queue(kCapacity);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop, sender = tx]() mutable {
      while (!stop.load(std::memory_order_relaxed)) (void)sender.try_send(element(1, 4));
    });
  }
  threads.emplace_back([&stop, &rx] {
    while (!stop.load(std::memory_order_relaxed)) {
      PackedEntries out;
      (void)rx.try_recv_many(out, 3);
    }
  });
  std::size_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && most <= kCapacity) most = std::max(most, tx.len());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(most, kCapacity);
}

// Waits up to a generous time-out until `done()`.
template <class Done>
bool eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_P(ElementQueueUnder, ShortLivedThreadsThatSendOnceLeaveNoRingBehind) {
  auto [tx, rx] = make_element_queue(100000, GetParam());
  OrderedReceiver receiver(std::move(rx), 1);
  constexpr int kThreads = 2000;
  for (int batch = 0; batch < kThreads / 16; ++batch) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([sender = tx]() mutable { ASSERT_TRUE(sender.try_send(element(1, 8))); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(eventually([&] {
    return receiver.received() == kThreads && detail::registered_rings(tx) == 0;
  })) << receiver.received()
      << " received, " << detail::registered_rings(tx) << " rings left";
  { auto gone = std::move(tx); }
  receiver.join();
}

TEST_P(ElementQueueUnder, ARingOfAThreadEndingWhileTheReceiverIsParkedGoes) {
  // Nothing is queued when the thread ends: its ending must wake the receiver to drop the ring.
  auto [tx, rx] = make_element_queue(100, GetParam());
  OrderedReceiver receiver(std::move(rx), 1);
  for (std::size_t round = 1; round <= 20; ++round) {
    std::thread([&receiver, round, sender = tx]() mutable {
      ASSERT_TRUE(sender.try_send(element(1, 8)));
      while (receiver.received() != round) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the receiver park
    }).join();
    ASSERT_TRUE(eventually([&] { return detail::registered_rings(tx) == 0; })) << "round " << round;
  }
  { auto gone = std::move(tx); }
  receiver.join();
}

TEST(ElementQueue, CreditsAreConservedAcrossThreadChurn) {
  // Threads come and go while the receiver takes nothing for a while: no more than the capacity is ever
  // accepted; once everything is received and the threads have ended, one thread gets exactly the capacity.
  constexpr std::size_t kCapacity = 8192;  // chunks of 16
  auto [tx, rx] = make_element_queue(kCapacity);
  std::atomic<std::size_t> accepted{0};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&accepted, sender = tx, t]() mutable {
        for (int i = 0; i < 3 + t * 5; ++i) {
          if (sender.try_send(element(1, 8))) accepted.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_LE(accepted.load(), kCapacity);
    if (round % 3 == 0) accepted -= take_all(rx).size();  // some rounds receive, some do not
  }
  accepted -= take_all(rx).size();
  EXPECT_EQ(accepted.load(), 0u);
  std::size_t filled = 0;
  while (tx.try_send(element(2, 8))) ++filled;
  EXPECT_EQ(filled, kCapacity);
  EXPECT_EQ(take_all(rx).size(), kCapacity);
}

TEST(ElementQueue, AThreadOutlivingItsQueuesAndQueuesOutlivingTheirThreads) {
  // A thread keeps rings of queues that go while it lives, sends on several queues in turn (one may be made
  // where one gone was), and ends after some of them are gone: nothing is touched after it is freed and
  // nothing leaks (the sanitizers).
  auto [keep_tx, keep_rx_] = make_element_queue(1000);
  ElementReceiver& keep_rx = keep_rx_;
  std::thread([&keep_rx, keep = keep_tx]() mutable {
    for (int round = 0; round < 50; ++round) {
      auto a = std::make_optional(make_element_queue(100));
      auto b = std::make_optional(make_element_queue(100));
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(a->first.try_send(element(i, 3000)));
        ASSERT_TRUE(b->first.try_send(element(i, 5)));
        ASSERT_TRUE(keep.try_send(element(i, 1)));
      }
      // a: receiver first, then sender; b: sender first, after a receive.
      a->second = make_element_queue(1).second;
      a.reset();
      ASSERT_TRUE(b->second.try_recv());
      { auto gone = std::move(b->first); }
      EXPECT_EQ(take_all(b->second).size(), 19u);
      b.reset();
      EXPECT_EQ(take_all(keep_rx).size(), 20u);
    }
  }).join();
  EXPECT_EQ(take_all(keep_rx).size(), 0u);
  EXPECT_EQ(detail::registered_rings(keep_tx), 0u);
}

TEST_P(ElementQueueUnder, ReceiverGoneWhileThreadsComeAndGo) {
  // No element is received twice, nothing is touched after it is freed, nothing leaks, and every later send
  // is refused as closed.
  auto [tx, rx] = make_element_queue(2048, GetParam());
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&closed, sender = tx]() mutable {
      while (!closed.load()) {
        std::thread([s = sender]() mutable {
          for (int i = 0; i < 50; ++i) (void)s.try_send(element(i, 100));
        }).join();
      }
      EXPECT_FALSE(sender.try_send(element(0, 1)));
    });
  }
  std::size_t got = 0;
  while (got < 20000) got += take_all(rx).size();
  { auto gone = std::move(rx); }
  closed = true;
  for (auto& t : threads) t.join();
  auto refused = tx.try_send(element(0, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), runtime::SendError::Closed);
}

TEST(ElementQueue, QueuesOneAfterAnotherOnOneThreadKeepTheirElementsApart) {
  // A thread's rings are told apart by queue, also when a new queue takes the place of one that is gone.
  for (int round = 0; round < 3; ++round) {
    auto [a_tx, a_rx] = make_element_queue(10);
    auto [b_tx, b_rx] = make_element_queue(10);
    ASSERT_TRUE(a_tx.try_send(element(1, 8)));
    ASSERT_TRUE(b_tx.try_send(element(2, 8)));
    ASSERT_TRUE(a_tx.try_send(element(3, 8)));
    EXPECT_EQ(a_rx.try_recv()->job_id, 1);
    EXPECT_EQ(a_rx.try_recv()->job_id, 3);
    EXPECT_EQ(b_rx.try_recv()->job_id, 2);
    EXPECT_EQ(a_rx.try_recv(), std::nullopt);
  }
}

}  // namespace
}  // namespace korva::publisher
