#include "publisher/element_queue.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <climits>
#include <deque>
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

// Receives everything queued now, in one batch of entries.
PackedEntries take_all(ElementReceiver& rx) {
  PackedEntries out;
  while (rx.try_recv_many(out, 1000).value_or(0) > 0) {
  }
  return out;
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
    if (batches < 50) ASSERT_TRUE(send(element(static_cast<std::int32_t>(batches), 1)));
  }
  EXPECT_TRUE(expected.empty());
}

TEST(ElementQueue, SendersOnManyThreadsAndAWaitingReceiverLoseNothing) {
  constexpr int kThreads = 4;
  constexpr std::int32_t kPerThread = 50000;
  auto [tx, rx] = make_element_queue(1000);
  std::vector<std::int32_t> last(kThreads, -1);
  std::size_t received = 0;
  bool ordered = true;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        PackedEntries batch;
        for (;;) {
          const std::size_t n = co_await rx.recv_many(batch, 500);
          if (n == 0) co_return;
          ByteView rest = batch.bytes();
          for (std::size_t i = 0; i < n; ++i) {
            const PackedElement e = entry_element(rest);
            rest = rest.subspan(entry_size(rest));
            const int thread = e.job_id / kPerThread;
            ordered = ordered && e.job_id % kPerThread == last[thread] + 1 && e.payload.size() == 8;
            last[thread] = e.job_id % kPerThread;
          }
          received += n;
          batch.pop_front(n, batch.bytes().size());
        }
      },
      asio::detached);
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

}  // namespace
}  // namespace korva::publisher
