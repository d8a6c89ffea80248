#include "publisher/byte_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "protobuf_messages/encode.h"
#include "support/captured_log.h"
#include "zephon.pb.h"

namespace korva::publisher::byte_publisher {
namespace {

using qel_logger::Level;
using testing::CapturedLog;

PackedElement element(std::int32_t job_id, std::size_t size) {
  return PackedElement{job_id, protobuf_messages::Bytes(size, static_cast<std::uint8_t>('a' + job_id % 26))};
}

struct Published {
  std::vector<std::int32_t> job_ids;
  std::size_t bytes = 0;
  Headers headers;
  metrics::Metrics metrics_before;  // the publisher's metrics as they stood when this publication began
};

// A kind that records what it is asked to publish; the test scripts its connection and its failures.
class FakeKind final : public PublisherKind {
 public:
  FakeKind(std::uint64_t max_payload, std::vector<Published>& log) : max_payload_(max_payload), log_(log) {}

  std::atomic<bool> connected{true};
  int failures = 0;
  std::function<void()> after_publish;
  const runtime::WatchReceiver<metrics::Metrics>* metrics = nullptr;

  bool is_connected() const override { return connected; }
  std::uint64_t max_payload() const override { return max_payload_; }
  asio::awaitable<Result<void, PublishFailure>> publish(const std::string&, ByteView batch,
                                                        const Headers& headers) override {
    EXPECT_LE(batch.size() + header_bytes(headers), max_payload_) << "a batch the server would refuse";
    if (failures > 0) {
      --failures;
      co_return Err(PublishFailure{"Refused"});
    }
    ::zephon::PackedBatch decoded;
    EXPECT_TRUE(decoded.ParseFromArray(batch.data(), static_cast<int>(batch.size())));
    Published p{{}, batch.size(), headers, metrics ? metrics->get() : metrics::Metrics{}};
    for (const auto& entry : decoded.entries()) p.job_ids.push_back(entry.job_id());
    log_.push_back(std::move(p));
    if (after_publish) after_publish();
    co_return Result<void, PublishFailure>{};
  }

 private:
  std::uint64_t max_payload_;
  std::vector<Published>& log_;
};

asio::awaitable<bool> ready(bool value) { co_return value; }

struct Run {
  std::vector<Published> published;
  std::optional<Result<void, RunError>> outcome;
  std::optional<runtime::WatchReceiver<metrics::Metrics>> metrics;
};

// The two inbound channels a publisher runs over: the runtime channel of elements (job data) and the queue of
// encoded entries (fast lane). Every test runs over both.
struct ChannelLane {
  using Sender = runtime::Sender<PackedElement>;
  static auto make(std::size_t capacity) { return runtime::make_channel<PackedElement>(capacity); }
};
struct QueueLane {
  using Sender = ElementSender;
  static auto make(std::size_t capacity) { return make_element_queue(capacity); }
};

template <class Lane>
class BytePublisher : public ::testing::Test {};
using Lanes = ::testing::Types<ChannelLane, QueueLane>;
TYPED_TEST_SUITE(BytePublisher, Lanes);

// Runs a publisher over the queued elements until its channel is closed and drained. `kind_setup` may keep a
// sender (to add elements from the kind's hook); the channel closes when it drops it.
template <class Lane>
Run run(std::vector<PackedElement> elements, std::uint64_t max_payload, Config config = {},
        const std::function<void(FakeKind&, std::optional<typename Lane::Sender>&)>& kind_setup = {},
        bool connected_event = true) {
  Run out;
  auto [tx, rx] = Lane::make(std::max<std::size_t>(64, elements.size()));
  for (auto& e : elements) EXPECT_TRUE(tx.try_send(std::move(e)));
  std::optional<typename Lane::Sender> kept;
  auto kind = std::make_unique<FakeKind>(max_payload, out.published);
  if (kind_setup) {
    kept.emplace(tx);
    kind_setup(*kind, kept);
  }
  { auto drop = std::move(tx); }
  auto publisher = PackedBytesPublisher::create("probe.x.jobs.data", config);
  out.metrics.emplace(publisher.metrics());
  kind->metrics = &*out.metrics;
  asio::io_context io;
  asio::co_spawn(
      io,
      PackedBytesPublisher::run(std::move(publisher), std::move(kind), std::move(rx), ready(connected_event)),
      [&](std::exception_ptr e, Result<void, RunError> r) {
        EXPECT_FALSE(e);
        out.outcome.emplace(std::move(r));
      });
  io.run();
  return out;
}

Config fast_retry() {
  Config c;
  c.retry_publication_delay = Duration::seconds(0);
  return c;
}

TYPED_TEST(BytePublisher, PacksAsManyAsFitAndSendsTheRestWithoutReceiving) {
  // 400-byte payloads cost 408 bytes each in a batch: two fit under 1000, the third goes alone. The element
  // queued during the first publication waits for the next receive.
  auto r = run<TypeParam>({element(1, 400), element(2, 400), element(3, 400)}, 1000, fast_retry(),
                          [](FakeKind& kind, auto& tx) {
                            kind.after_publish = [&tx] {
                              if (tx) {
                                EXPECT_TRUE(tx->try_send(element(4, 10)));
                                tx.reset();
                              }
                            };
                          });
  ASSERT_EQ(r.published.size(), 3u);
  EXPECT_EQ(r.published[0].job_ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(r.published[0].bytes, 816u);
  EXPECT_EQ(r.published[1].job_ids, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(r.published[2].job_ids, (std::vector<std::int32_t>{4}));
  ASSERT_TRUE(r.outcome && *r.outcome);
  // After each publication the metrics count its elements, the batch and its bytes, and the channel's load
  // is what still waits in the channel (element 4 while element 3 is pending, until the next receive).
  const auto size = [](std::vector<PackedElement> batch) {
    return static_cast<std::uint32_t>(protobuf_messages::encoded_len_packed_batch(batch));
  };
  const std::uint32_t first = size({element(1, 400), element(2, 400)});
  const std::uint32_t second = size({element(3, 400)});
  const std::uint32_t third = size({element(4, 10)});
  // channel_load, transmitted_messages, transmitted_packages, transmitted_bytes
  EXPECT_EQ(r.published[0].metrics_before, (metrics::Metrics{0, 0, 0, 0}));
  EXPECT_EQ(r.published[1].metrics_before, (metrics::Metrics{1, 2, 1, first}));
  EXPECT_EQ(r.published[2].metrics_before, (metrics::Metrics{1, 3, 2, first + second}));
  EXPECT_EQ(r.metrics->get(), (metrics::Metrics{0, 4, 3, first + second + third}));
}

TYPED_TEST(BytePublisher, TakesAtMostAPackAtATimeAndPublishesTheRestOnceNoMoreArrive) {
  std::vector<PackedElement> elements;
  for (std::int32_t id = 1; id <= 2500; ++id) elements.push_back(element(id, 4));
  auto r = run<TypeParam>(std::move(elements), 1000000, fast_retry());
  std::vector<std::size_t> sizes;
  std::int32_t next = 1;
  bool ordered = true;
  for (const auto& p : r.published) {
    sizes.push_back(p.job_ids.size());
    for (std::int32_t id : p.job_ids) ordered = ordered && id == next++;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_TRUE(ordered);
}

TYPED_TEST(BytePublisher, PacksByTheRealEncodedSizeAndTheHeaders) {
  // Large or negative job ids take up to 10 bytes and long payloads a longer length: the estimate "payload +
  // 8" would overfill these batches. With spans recorded, the trace headers count as well.
  CapturedLog log;
  std::vector<PackedElement> elements;
  for (std::int32_t id : {-1, 128, INT32_MAX, INT32_MIN, 7}) elements.push_back(element(id, 300));
  elements.push_back(element(9, 17000));
  // A limit the estimate would fill exactly.
  std::uint64_t estimate = 0;
  for (const auto& e : elements) estimate += e.payload.size() + 8;
  auto r = run<TypeParam>(std::move(elements), estimate, fast_retry());
  EXPECT_GE(r.published.size(), 2u);
  std::size_t sent = 0;
  for (const auto& p : r.published) {
    sent += p.job_ids.size();
    EXPECT_FALSE(p.headers.empty()) << "spans are recorded, so batches carry their trace context";
    EXPECT_EQ(p.headers.at(0).first, "traceparent");
  }
  EXPECT_EQ(sent, 6u);
}

// Entries of every length form (a 10-byte job id, a 16 KiB payload, a body of exactly 128 bytes whose length
// takes two bytes, a body of one byte) against a maximum payload one byte short of, exactly at and one byte
// over what they need together, with and without trace headers: they leave in one batch exactly when the
// batch and its headers fit, else the last one goes in a batch of its own; nothing lost or repeated.
TYPED_TEST(BytePublisher, TakesEverythingAtOnceExactlyWhenItFitsWithItsHeaders) {
  const std::vector<PackedElement> elements{element(INT32_MIN, 16384), element(-1, 100), element(0, 126),
                                            element(5, 0)};
  const std::size_t all = protobuf_messages::encoded_len_packed_batch(elements);
  std::size_t headers = 0;
  {
    CapturedLog log;
    auto probe = run<TypeParam>(elements, 1000000, fast_retry());
    ASSERT_EQ(probe.published.size(), 1u);
    headers = header_bytes(probe.published[0].headers);
    ASSERT_GT(headers, 0u) << "spans are recorded, so batches carry their trace context";
  }
  struct Case {
    bool spans;
    int over;  // the maximum payload less what everything needs
    std::size_t batches;
  };
  for (const Case c : {Case{false, -1, 2}, Case{false, 0, 1}, Case{false, 1, 1}, Case{true, -1, 2},
                       Case{true, 0, 1}, Case{true, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "spans " << c.spans << ", over " << c.over);
    std::optional<CapturedLog> log;
    if (c.spans) log.emplace();
    const std::size_t needed = all + (c.spans ? headers : 0);
    auto r = run<TypeParam>(elements, static_cast<std::uint64_t>(static_cast<std::int64_t>(needed) + c.over),
                            fast_retry());
    ASSERT_EQ(r.published.size(), c.batches);
    std::vector<std::int32_t> sent;
    for (const auto& p : r.published) {
      EXPECT_EQ(p.headers.empty(), !c.spans);
      sent.insert(sent.end(), p.job_ids.begin(), p.job_ids.end());
    }
    EXPECT_EQ(sent, (std::vector<std::int32_t>{INT32_MIN, -1, 0, 5}));
    if (c.batches == 1) {
      EXPECT_EQ(r.published[0].bytes, all);
    }
  }
}

TYPED_TEST(BytePublisher, AnElementThatFitsAloneOnlyIsSentAlone) {
  const std::size_t alone = protobuf_messages::encoded_len_packed_batch(std::vector{element(1, 500)});
  auto r = run<TypeParam>({element(1, 500), element(2, 500)}, alone, fast_retry());
  ASSERT_EQ(r.published.size(), 2u);
  EXPECT_EQ(r.published[0].bytes, alone);
}

TYPED_TEST(BytePublisher, WhatFitsTheBudgetExactlyGoesWholeAndOneByteLessLeavesTheLastForTheNextBatch) {
  const std::vector<PackedElement> three{element(1, 100), element(2, 100), element(3, 100)};
  const std::size_t whole = protobuf_messages::encoded_len_packed_batch(three);
  for (const auto& [max_payload, expected] : {std::pair{whole, std::vector<std::size_t>{3}},
                                              std::pair{whole - 1, std::vector<std::size_t>{2, 1}}}) {
    auto r = run<TypeParam>(three, max_payload, fast_retry());
    std::vector<std::size_t> sizes;
    for (const auto& p : r.published) sizes.push_back(p.job_ids.size());
    EXPECT_EQ(sizes, expected) << "maximum payload " << max_payload;
  }
}

TYPED_TEST(BytePublisher, DropsAnElementThatCannotFitAloneAndGoesOn) {
  CapturedLog log;
  auto r = run<TypeParam>({element(1, 100), element(2, 2000), element(3, 100)}, 1000, fast_retry());
  std::vector<std::int32_t> sent;
  for (const auto& p : r.published) sent.insert(sent.end(), p.job_ids.begin(), p.job_ids.end());
  EXPECT_EQ(sent, (std::vector<std::int32_t>{1, 3}));
  bool reported = false;
  for (const auto& e : log.events_of("publisher::byte_publisher")) {
    if (e.message == "oversized message" && e.level == Level::Error && e.field("job_id") == "2" &&
        e.field("size") == "2000")
      reported = true;
  }
  EXPECT_TRUE(reported);
}

TYPED_TEST(BytePublisher, RetriesTheSameElementsWhileDisconnectedOrFailing) {
  CapturedLog log;
  auto r = run<TypeParam>({element(1, 10), element(2, 10)}, 1000, fast_retry(), [](FakeKind& kind, auto& tx) {
    tx.reset();
    kind.failures = 2;
  });
  ASSERT_EQ(r.published.size(), 1u);
  EXPECT_EQ(r.published[0].job_ids, (std::vector<std::int32_t>{1, 2}));
  std::size_t failed = 0;
  for (const auto& e : log.events_of("publisher::byte_publisher")) {
    if (e.message == "Publication failed" && e.level == Level::Warn) {
      ++failed;
      EXPECT_EQ(e.field("error"), "Refused");
    }
  }
  EXPECT_EQ(failed, 2u);
  const auto m = r.metrics->get();
  EXPECT_EQ(m.transmitted_packages, 1u);
  EXPECT_EQ(m.transmitted_messages, 2u);
}

TYPED_TEST(BytePublisher, DelaysWhileDisconnectedAndPublishesOnceBack) {
  CapturedLog log;
  Config config;
  config.retry_publication_delay = Duration::seconds(1);
  std::thread reconnect;
  auto r = run<TypeParam>({element(1, 10)}, 1000, config, [&](FakeKind& kind, auto& tx) {
    tx.reset();
    kind.connected = false;
    // Reconnects after the first delay has begun.
    reconnect = std::thread([&kind] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      kind.connected = true;
    });
  });
  reconnect.join();
  ASSERT_EQ(r.published.size(), 1u);
  EXPECT_TRUE(log.contains("NATS disconnected, delaying publish", Level::Warn));
  EXPECT_EQ(r.metrics->get().transmitted_packages, 1u);
}

TYPED_TEST(BytePublisher, EndsWhenTheChannelIsClosedAndDrained) {
  CapturedLog log;
  auto r = run<TypeParam>({}, 1000);
  ASSERT_TRUE(r.outcome && *r.outcome);
  EXPECT_TRUE(r.published.empty());
  EXPECT_TRUE(log.contains("Starting packed publisher", Level::Info));
  EXPECT_TRUE(log.contains("received maximum payload size", Level::Info));
  EXPECT_TRUE(log.contains("Packed publisher channel closed", Level::Warn));
  EXPECT_TRUE(log.contains("Stopping packed publisher", Level::Info));
  EXPECT_EQ(r.metrics->get(), metrics::Metrics{});
  EXPECT_FALSE(r.metrics->has_changed()) << "no attempt, no new metrics";
}

TYPED_TEST(BytePublisher, AZeroPackSizeReceivesNothingAndEnds) {
  CapturedLog log;
  Config config = fast_retry();
  config.maximum_messages_per_pack = 0;
  auto r = run<TypeParam>({element(1, 10)}, 1000, config);
  EXPECT_TRUE(r.published.empty());
  EXPECT_TRUE(log.contains("Packed publisher channel closed", Level::Warn));
}

TYPED_TEST(BytePublisher, CannotStartWhenTheEventsEndBeforeConnected) {
  CapturedLog log;
  auto r = run<TypeParam>({element(1, 10)}, 1000, fast_retry(), {}, false);
  ASSERT_TRUE(r.outcome);
  ASSERT_FALSE(*r.outcome);
  EXPECT_STREQ(to_string(r.outcome->error()), "Sender is not alive anymore");
  EXPECT_FALSE(log.contains("received maximum payload size"));
}

TEST(HeaderBytes, CountsWhatTheServerCounts) {
  EXPECT_EQ(header_bytes({}), 0u);
  // "NATS/1.0\r\n" + "traceparent: <55>\r\n" + "\r\n"
  const Headers one{{"traceparent", std::string(55, '0')}};
  EXPECT_EQ(header_bytes(one), 82u);
  const Headers two{{"traceparent", std::string(55, '0')}, {"tracestate", ""}};
  EXPECT_EQ(header_bytes(two), 96u);
}

TEST(PayloadBudget, LeavesRoomForTheHeadersAndNeverWraps) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::uint64_t max_payload;
    std::size_t headers;
    std::size_t budget;
  };
  const Case cases[] = {
      {1024, 0, 1024},
      {1024, 82, 942},
      {82, 82, 0},
      {10, 82, 0},
      {0, 0, 0},
      // Beyond 4 GiB a 32-bit build holds no such size: the budget is all it can hold, not the low bits.
      {(std::uint64_t{1} << 32) + 100, 0,
       static_cast<std::size_t>(std::min<std::uint64_t>((std::uint64_t{1} << 32) + 100, kMost))},
      {UINT64_MAX, 82, static_cast<std::size_t>(std::min<std::uint64_t>(UINT64_MAX - 82, kMost))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload_budget(c.max_payload, c.headers), c.budget) << c.max_payload << " - " << c.headers;
  }
}

}  // namespace
}  // namespace korva::publisher::byte_publisher
