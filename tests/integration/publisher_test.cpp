// The two publishers against a real nats-server: JetStream publish of job data into a stream, plain publish
// on the fast lane, packing under a small maximum payload, and a server that goes away and comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "publisher_support.h"
#include "support/captured_log.h"

namespace korva::testing {
namespace {

using qel_logger::Level;

publisher::Config config(std::uint32_t channel_size, std::uint32_t retry_seconds = 1) {
  publisher::Config c;
  c.channel_size = channel_size;
  c.retry_publication_delay = Duration::seconds(retry_seconds);
  return c;
}

NatsServerOptions small_payload() {
  NatsServerOptions options;
  options.extra_config = "max_payload: 1000\n";
  return options;
}

TEST(Publishers, PackUnderTheServersMaximumPayload) {
  NatsServer server(small_payload());
  RawNats raw(server);
  raw.create_stream(kJobData);
  BatchInbox fast_inbox(raw, kFastlane);
  Publishers publishers(server, config(100), config(100));
  // Three 400-byte elements: two fit into 1000 bytes (816), the third goes alone.
  for (std::int32_t id : {1, 2, 3}) ASSERT_TRUE(publishers.job->try_send(element(id, 400)));
  for (std::int32_t id : {4, 5, 6}) ASSERT_TRUE(publishers.fast->try_send(element(id, 400)));
  ASSERT_TRUE(publishers.finish_job_data(std::chrono::seconds(30)));
  const auto stored = raw.stored(kJobData);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].entries_size(), 2);
  EXPECT_EQ(stored[1].entries_size(), 1);
  EXPECT_EQ(job_ids(stored), (std::vector<std::int32_t>{1, 2, 3}));
  auto first = fast_inbox.next();
  auto second = fast_inbox.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->batch.entries_size(), 2);
  EXPECT_EQ(second->batch.entries_size(), 1);
  EXPECT_EQ(second->batch.entries(0).job_id(), 6);
  EXPECT_EQ(second->batch.entries(0).payload(), std::string(400, 'p'));
}

// Elements at the limit, with the trace headers of recorded spans and with job ids whose varint is long, are
// all accepted; one that cannot fit alone is dropped and the rest go on.
TEST(Publishers, EveryBatchNearTheLimitIsAccepted) {
  NatsServer server(small_payload());
  RawNats raw(server);
  raw.create_stream(kJobData);
  BatchInbox inbox(raw, kJobData);
  CapturedLog log;
  Publishers publishers(server, config(100), config(100));
  // With headers "traceparent" and "tracestate" (96 bytes), a 887-byte payload under the job id INT32_MIN
  // (a 10-byte varint) makes a batch of exactly 1000 bytes with its headers.
  const std::vector<PackedElement> elements = {element(INT32_MIN, 887), element(1, 100),  element(128, 440),
                                               element(-7, 440),        element(2, 3000),  // cannot fit alone
                                               element(INT32_MAX, 880), element(3, 1)};
  for (const auto& e : elements) ASSERT_TRUE(publishers.job->try_send(e));
  ASSERT_TRUE(publishers.finish_job_data(std::chrono::seconds(30)));
  const auto stored = raw.stored(kJobData);
  EXPECT_EQ(job_ids(stored), (std::vector<std::int32_t>{INT32_MIN, 1, 128, -7, INT32_MAX, 3}));
  EXPECT_FALSE(log.contains("Publication failed"));
  EXPECT_TRUE(log.contains("oversized message", Level::Error));
  auto first = inbox.next();
  ASSERT_TRUE(first);
  // nats.c's parser loses the header after an empty "tracestate" when it happens to come first, so only the
  // presence of the trace headers is checked here.
  EXPECT_GE(first->header_count, 1u);
  EXPECT_EQ(first->batch.entries(0).job_id(), INT32_MIN);
  const auto m = publishers.job_metrics->get();
  EXPECT_EQ(m.transmitted_messages, 6u);
  EXPECT_EQ(m.transmitted_packages, stored.size());
}

// The server stops for 10 s while results keep coming: everything the channel took arrives at least once.
TEST(Publishers, NothingQueuedIsLostWhileTheServerIsAway) {
  NatsServer server;
  {
    RawNats raw(server);
    raw.create_stream(kJobData);
  }
  CapturedLog log;
  Publishers publishers(server, config(100000), config(100));
  std::set<std::int32_t> accepted;
  {
    // Stops and joins the producer however the block is left (a server that fails to restart throws).
    std::atomic<bool> feeding{true};
    std::thread producer([&] {
      for (std::int32_t id = 1; feeding.load(); ++id) {
        if (publishers.job->try_send(element(id, 64))) accepted.insert(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    struct Joiner {
      std::atomic<bool>& feeding;
      std::thread& producer;
      ~Joiner() {
        feeding = false;
        producer.join();
      }
    } joiner{feeding, producer};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    server.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(publishers.finish_job_data(std::chrono::seconds(60)));
  EXPECT_TRUE(log.contains("NATS disconnected, delaying publish", Level::Warn) ||
              log.contains("Publication failed", Level::Warn));
  RawNats raw(server);
  const auto ids = job_ids(raw.stored(kJobData));
  const std::set<std::int32_t> arrived(ids.begin(), ids.end());
  std::vector<std::int32_t> lost;
  std::set_difference(accepted.begin(), accepted.end(), arrived.begin(), arrived.end(),
                      std::back_inserter(lost));
  EXPECT_GT(accepted.size(), 100u);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << accepted.size() << " lost, first " << lost.front();
}

TEST(Publishers, JobDataWithoutAStreamIsRetried) {
  NatsServer server;
  CapturedLog log;
  Publishers publishers(server, config(100, 1), config(100));
  ASSERT_TRUE(publishers.job->try_send(element(1, 10)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t failures = 0;
  while (failures < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    failures = 0;
    for (const auto& e : log.events_of("publisher::byte_publisher"))
      if (e.message == "Publication failed") ++failures;
  }
  EXPECT_GE(failures, 2u);
  EXPECT_EQ(publishers.job_metrics->get().transmitted_packages, 0u);
  {
    RawNats raw(server);
    raw.create_stream(kJobData);
  }
  ASSERT_TRUE(publishers.finish_job_data(std::chrono::seconds(30)));
  RawNats raw(server);
  EXPECT_EQ(job_ids(raw.stored(kJobData)), (std::vector<std::int32_t>{1}));
}

}  // namespace
}  // namespace korva::testing
