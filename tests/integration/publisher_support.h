/*
 * Runs both publishers inside the test process and offers two views of what arrives at the server.
 * Elements sent through the job and fast members of Publishers are packed and published by
 * coroutines that share one client. After finish_job_data() has closed the job channel and seen
 * its publisher end, RawNats::stored() reads the stream back and job_ids() flattens the batches
 * for comparison. BatchInbox instead sees messages live, so it must exist before the first
 * publish.
 */
#pragma once

// Helpers of the publisher tests against a real nats-server: a raw nats.c connection of the test that makes
// the job data stream and reads back what reached it, and the two publishers running on an io_context thread.

#include <nats/nats.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvaprobe/nats/client.h"
#include "korvaprobe/publishers.h"
#include "nats_client_support.h"
#include "publisher/byte_publisher.h"
#include "support/nats_server.h"
#include "zephon.pb.h"

namespace korva::testing {

using protobuf_messages::PackedElement;

inline const std::string kJobData = "probe.0123.jobs.data";
inline const std::string kFastlane = "probe.0123.fastlane";

// The test's own connection: reconnects without limit, reads the stream with an ordered consumer.
class RawNats {
 public:
  explicit RawNats(const NatsServer& server) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, server.url().c_str());
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 200);
    EXPECT_EQ(natsConnection_Connect(&nc_, options), NATS_OK);
    // The connection keeps its own copy of the options, so they can be destroyed here.
    natsOptions_Destroy(options);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~RawNats() {
    // The JetStream context was made from the connection and therefore goes first.
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  RawNats(const RawNats&) = delete;
  RawNats& operator=(const RawNats&) = delete;

  void create_stream(const std::string& subject) {
    natsMsg* reply = nullptr;
    // The stream name is fixed, so a second call with another subject on the same server is
    // answered with an error and fails the test.
    const std::string config = R"({"name":"JOBS","subjects":[")" + subject + R"("]})";
    ASSERT_EQ(natsConnection_RequestString(&reply, nc_, "$JS.API.STREAM.CREATE.JOBS", config.c_str(), 5000),
              NATS_OK);
    const std::string body(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    ASSERT_EQ(body.find("\"error\""), std::string::npos) << body;
  }

  // Every batch stored on the subject, in stream order; stops after `quiet` without a further one.
  std::vector<::zephon::PackedBatch> stored(
      const std::string& subject, std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
    std::vector<::zephon::PackedBatch> out;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // An ordered consumer needs no acknowledgements, begins with the stream's first message by
    // default, and is set up again by nats.c when it notices a gap.
    so.Ordered = true;
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    EXPECT_EQ(js_SubscribeSync(&sub, js_, subject.c_str(), nullptr, &so, &jerr), NATS_OK);
    if (sub == nullptr) return out;
    natsMsg* msg = nullptr;
    // The wait starts anew for each message. With the default, reading goes on while messages come
    // less than 1.5 s apart, and a normal call ends with one full 1.5 s wait.
    while (natsSubscription_NextMsg(&msg, sub, static_cast<std::int64_t>(quiet.count())) == NATS_OK) {
      out.emplace_back().ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
    return out;
  }

  natsConnection* connection() { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A core subscription collecting the batches and their headers.
class BatchInbox {
 public:
  BatchInbox(RawNats& raw, const std::string& subject) {
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, raw.connection(), subject.c_str()), NATS_OK);
    // The round trip makes sure the server knows the subscription before another connection
    // publishes. Core NATS would not deliver earlier messages later.
    EXPECT_EQ(natsConnection_Flush(raw.connection()), NATS_OK);
  }
  ~BatchInbox() { natsSubscription_Destroy(sub_); }

  struct Received {
    ::zephon::PackedBatch batch;
    // Stays 0 for a message without headers, because the key lookup then does not return NATS_OK.
    std::size_t header_count = 0;
  };

  // The next batch, or nothing within the time-out.
  std::optional<Received> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, static_cast<std::int64_t>(timeout.count())) != NATS_OK)
      return std::nullopt;
    Received r;
    r.batch.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    const char** keys = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
      r.header_count = static_cast<std::size_t>(count);
      // The caller owns the array of keys but not the strings in it, which belong to the message.
      // So only the array is freed, and before the message is destroyed.
      free(static_cast<void*>(keys));
    }
    natsMsg_Destroy(msg);
    return r;
  }

 private:
  natsSubscription* sub_ = nullptr;
};

// The probe's client and the two publishers, each on its own channel, running on one io_context thread.
class Publishers {
 public:
  Publishers(const NatsServer& server, publisher::Config job_config, publisher::Config fast_config) {
    auto setup = korvaprobe::nats::setup_nats(settings_for(server.url()), io_.get_executor(), pool_);
    EXPECT_TRUE(setup);
    client_.emplace(std::move(setup->client));
    events_.emplace(std::move(setup->events));
    auto [jt, jr] = runtime::make_channel<PackedElement>(job_config.channel_size);
    auto [ft, fr] = publisher::make_element_queue(fast_config.channel_size);
    job.emplace(std::move(jt));
    fast.emplace(std::move(ft));
    auto job_publisher = publisher::byte_publisher::PackedBytesPublisher::create(kJobData, job_config);
    auto fast_publisher = publisher::byte_publisher::PackedBytesPublisher::create(kFastlane, fast_config);
    // Taken now because the next statement moves the publisher away.
    job_metrics.emplace(job_publisher.metrics());
    start(std::move(job_publisher), std::make_unique<korvaprobe::JobDataKind>(*client_), std::move(jr),
          job_done_);
    start(std::move(fast_publisher), std::make_unique<korvaprobe::FastlaneKind>(*client_), std::move(fr),
          fast_done_);
    // The thread starts last: the spawned coroutines do not run before io_.run(), so the members
    // they use are all set by then.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the channels lets the publishers finish, but stop() does not wait for that, so call
  // finish_job_data() first if queued elements matter. Releasing work_ alone could hang the join,
  // as run() would go on for a publisher that keeps retrying. The join has to come before the
  // members are destroyed, since the thread uses them.
  ~Publishers() {
    job.reset();
    fast.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Closes the job data channel and waits until its publisher has sent everything and ended.
  bool finish_job_data(std::chrono::seconds timeout) {
    // Leaves job empty, so nothing may be sent through it afterwards.
    job.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!job_done_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reads the flag again, since the publisher may have ended during the last sleep.
    return job_done_.load();
  }

  std::optional<runtime::Sender<PackedElement>> job;
  std::optional<publisher::ElementSender> fast;
  std::optional<runtime::WatchReceiver<publisher::byte_publisher::metrics::Metrics>> job_metrics;

 private:
  template <class Receiver>
  void start(publisher::byte_publisher::PackedBytesPublisher publisher,
             std::unique_ptr<publisher::PublisherKind> kind, Receiver rx, std::atomic<bool>& done) {
    // The handler ignores the exception pointer and the result, so done means that the publisher
    // ended, not that it succeeded. Tests have to check the stored batches for that.
    asio::co_spawn(
        io_,
        publisher::byte_publisher::PackedBytesPublisher::run(
            std::move(publisher), std::move(kind), std::move(rx), korvaprobe::first_connected(*events_)),
        [&done](std::exception_ptr, auto) { done = true; });
  }

  runtime::BlockingPool pool_;
  std::optional<korvaprobe::nats::Client> client_;
  std::optional<runtime::WatchReceiver<korvaprobe::nats::NatsEvent>> events_;
  // Declared after the pool, the client and the events, so it is destroyed before them. Coroutines
  // still suspended in it are thus released while those objects exist.
  asio::io_context io_;
  // Keeps run() from returning while no handler is pending, for example once both publishers have
  // ended.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Atomic because the io_context thread sets the flags while the test thread polls them.
  std::atomic<bool> job_done_{false};
  std::atomic<bool> fast_done_{false};
  std::thread thread_;
};

// The payload is a run of the letter p, so element(4, 400) carries 400 known bytes that a test can
// compare after the round trip.
inline PackedElement element(std::int32_t job_id, std::size_t size) {
  return PackedElement{job_id, protobuf_messages::Bytes(size, 'p')};
}

// Keeps batch order and repeats: batches holding 1, 2 and 3 give {1, 2, 3}, and an element
// delivered twice appears twice.
inline std::vector<std::int32_t> job_ids(const std::vector<::zephon::PackedBatch>& batches) {
  std::vector<std::int32_t> out;
  for (const auto& b : batches) {
    for (const auto& e : b.entries()) out.push_back(e.job_id());
  }
  return out;
}

}  // namespace korva::testing
