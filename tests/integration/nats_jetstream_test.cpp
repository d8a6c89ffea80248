/*
 * Drives the client's jetstream_publish against a real server and checks an acknowledged publish,
 * a subject nobody listens on, a missing acknowledgement, and that waiting leaves the io_context
 * thread free. The fixture starts server and client and waits for the Connected event before a
 * test body runs; its publish() then runs the coroutine to the end on a temporary thread. Raw
 * prepares the server side over a second connection.
 */
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <asio.hpp>
#include <future>
#include <string>
#include <thread>

#include "korvaprobe/nats/client.h"
#include "nats_client_support.h"
#include "support/nats_server.h"

namespace korva::korvaprobe::nats {
namespace {

using korva::testing::bytes;
using korva::testing::EventLog;
using korva::testing::NatsServer;

using Outcome = Result<JetStreamAck, JetStreamPublishError>;

// A raw nats.c connection of the test itself: creates the stream and plays a responder that never answers.
class Raw {
 public:
  explicit Raw(const NatsServer& server) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, server.url().c_str()), NATS_OK);
  }
  ~Raw() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // Sends the JetStream create request by hand; the name JOBS gives
  // {"name":"JOBS","subjects":["probe.*.jobs.data"]}. The arguments are inserted without JSON
  // escaping, so they must not contain quotes or backslashes.
  void create_stream(const std::string& name, const std::string& subjects) {
    natsMsg* reply = nullptr;
    const std::string config = "{\"name\":\"" + name + "\",\"subjects\":[\"" + subjects + "\"]}";
    ASSERT_EQ(natsConnection_RequestString(&reply, nc_, ("$JS.API.STREAM.CREATE." + name).c_str(),
                                           config.c_str(), 5000),
              NATS_OK);
    const std::string body(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    ASSERT_EQ(body.find("\"error\""), std::string::npos) << body;
  }
  // With a subscriber present the server does not report missing responders, so the publisher has
  // to sit out its acknowledgement wait. The flush is a round trip that puts the subscription in
  // place before the other connection publishes. Call it once per Raw, as sub_ holds a single
  // subscription.
  void silent_responder(const std::string& subject) {
    ASSERT_EQ(natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

class NatsJetStream : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.emplace(korva::testing::start_or_throw(settings(), log_, runtime_));
    // A failed ASSERT in SetUp skips the test body, so no test publishes on a client that never
    // connected.
    ASSERT_GE(log_.wait_for_kind<Connected>(), 0);
  }
  config::Config settings() const { return korva::testing::settings_for(server_.url()); }
  // Runs the publish on an io_context thread of its own, as the publisher task would.
  Outcome publish(const std::string& subject) {
    asio::io_context io;
    std::optional<Outcome> outcome;
    auto payload = bytes("batch");
    Headers headers{{"traceparent", "x"}};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await client_->jetstream_publish(subject, payload, headers));
        },
        asio::detached);
    std::thread runner([&io] { io.run(); });
    // The coroutine uses locals of this function by reference, so the thread must be joined before
    // they go out of scope and before outcome is read.
    runner.join();
    return std::move(*outcome);
  }

  // Members are destroyed in reverse order: the client goes first, while the log, the runtime and
  // the server still exist.
  NatsServer server_;
  korva::testing::ClientRuntime runtime_;
  EventLog log_;
  std::optional<Client> client_;
};

TEST_F(NatsJetStream, PublishIsAcknowledgedByTheStream) {
  Raw raw(server_);
  raw.create_stream("JOBS", "probe.*.jobs.data");
  for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
    const Outcome outcome = publish("probe.abc.jobs.data");
    ASSERT_TRUE(outcome.ok()) << display(outcome.error());
    EXPECT_EQ(outcome->stream, "JOBS");
    // The stream is new and numbers its messages from 1, so the two publishes must report 1 and
    // then 2.
    EXPECT_EQ(outcome->sequence, sequence);
  }
}

TEST_F(NatsJetStream, SubjectWithoutStreamReportsNoResponders) {
  // No stream covers this subject and nobody subscribes to it, so the server itself answers that
  // there are no responders.
  const Outcome outcome = publish("probe.abc.nostream");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, JetStreamErrorKind::NoResponders);
}

TEST_F(NatsJetStream, MissingAcknowledgementTimesOut) {
  Raw raw(server_);
  raw.silent_responder("probe.abc.silent");
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = publish("probe.abc.silent");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, JetStreamErrorKind::Timeout);
  // The acknowledgement wait is 5 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // The upper bound leaves two seconds for thread start and scheduling on a busy machine.
  EXPECT_LE(waited, std::chrono::seconds(7));
  EXPECT_EQ(display(outcome.error()), "JetStream publish failed: timed out waiting for the acknowledgement");
}

TEST_F(NatsJetStream, PublishDoesNotBlockTheIoContextThread) {
  Raw raw(server_);
  raw.silent_responder("probe.abc.silent");
  asio::io_context io;
  std::atomic<bool> ticked{false};
  std::atomic<bool> done{false};
  const std::string subject = "probe.abc.silent";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client_->jetstream_publish(subject, {}, Headers{});
        done = true;
      },
      asio::detached);
  asio::steady_timer timer(io, std::chrono::milliseconds(100));
  // At about 100 ms the publish is still waiting for its acknowledgement, so done is false and
  // ticked becomes true. If the publish held the thread, this handler would run only after done
  // was set and ticked would stay false.
  timer.async_wait([&](std::error_code) { ticked = !done; });
  io.run();  // one thread: the timer only fires if the publish does not hold it
  EXPECT_TRUE(ticked);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace korva::korvaprobe::nats
