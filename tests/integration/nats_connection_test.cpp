/*
 * Runs the NATS client against real servers that the tests start, stop and reconfigure, covering
 * login, reconnecting, replacement of closed connections, queue limits and memory use. The usual
 * order is server, ClientRuntime, EventLog, client; connecting goes on in the background, so a
 * test waits for an event before it takes the next step. wait_for_kind returns the event's
 * position in the log, or -1 on timeout, hence the comparisons with zero. Passing an earlier
 * position as the start makes a wait skip events from before that point.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <nats/nats.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <string>
#include <thread>

#include "korvaprobe/nats/client.h"
#include "nats_client_support.h"
#include "qel_logger/subscriber.h"
#include "support/nats_server.h"

namespace korva::korvaprobe::nats {
namespace {

using korva::testing::bytes;
using korva::testing::ClientRuntime;
using korva::testing::EventLog;
using korva::testing::Inbox;
using korva::testing::NatsServer;
using korva::testing::NatsServerOptions;
using korva::testing::settings_for;

// The seed and public key of the user in the server's published NKey authentication example.
constexpr const char* kSeed = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
constexpr const char* kPublic = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4";
// Another valid user seed, unknown to the servers.
constexpr const char* kOtherSeed = "SUAFBA5O674RP4AHXRXVKPGJRYLH2HBSTP5Y3WKFE2WNJOIOFH23PQHHRA";

constexpr const char* kUsers = R"(authorization { users = [ { user: "probe", password: "s3cret" } ] })";

Client connect_or_fail(const config::Config& settings, EventLog& log, ClientRuntime& runtime) {
  return korva::testing::start_or_throw(settings, log, runtime);
}

// One form of authentication: a server configuration that demands it, credentials this server
// accepts and credentials it refuses.
struct AuthCase {
  std::string name;
  std::string server_config;
  Authentication good;
  Authentication bad;
};

TEST(NatsConnection, ConnectsWithEachAuthenticationFormAndNotWithWrongCredentials) {
  const std::vector<AuthCase> cases = {
      {"user and password", kUsers, UserPassword{"probe", "s3cret"}, UserPassword{"probe", "wrong"}},
      {"nkey", std::string("authorization { users = [ { nkey: \"") + kPublic + "\" } ] }", NKey{kSeed},
       NKey{kOtherSeed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServerOptions server_options;
    server_options.extra_config = c.server_config;
    NatsServer server(server_options);

    ClientRuntime runtime;
    // The observer handed to the client points back at this log, so the log is declared first and
    // outlives the client.
    EventLog good_log;
    Client good = connect_or_fail(settings_for(server.url(), c.good), good_log, runtime);
    ASSERT_GE(good_log.wait_for_kind<Connected>(), 0);
    EXPECT_EQ(good.connection_state(), ConnectionState::Connected);

    EventLog bad_log;
    Client bad = connect_or_fail(settings_for(server.url(), c.bad), bad_log, runtime);
    ASSERT_GE(bad_log.wait_for_kind<ClientError>(), 0);
    // That no connection comes about can only be shown by waiting: three seconds without a
    // Connected event give -1, which passes.
    EXPECT_LT(bad_log.wait_for_kind<Connected>(0, std::chrono::seconds(3)), 0);
    EXPECT_NE(bad.connection_state(), ConnectionState::Connected);
  }
}

TEST(NatsConnection, StartedWithoutServerConnectsOnceOneStarts) {
  qel_logger::ScopedCapture capture;
  // The port is chosen before any server exists, so that the client can be given the address of
  // one that starts later.
  const int port = korva::testing::free_loopback_port();
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for("nats://127.0.0.1:" + std::to_string(port)), log, runtime);
  EXPECT_EQ(client.connection_state(), ConnectionState::Pending);
  // Waiting for the first failed attempt proves that the client really tried while nothing was
  // listening, before the server is started below.
  ASSERT_GE(log.wait_for_kind<ClientError>(), 0);
  EXPECT_TRUE(capture->contains("Client error", qel_logger::Level::Error));

  NatsServerOptions server_options;
  server_options.port = port;
  NatsServer server(server_options);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  EXPECT_TRUE(capture->contains("Established connection", qel_logger::Level::Info));
  EXPECT_EQ(client.connection_state(), ConnectionState::Connected);
  // 1 MiB is the NATS server's default payload limit.
  EXPECT_EQ(client.max_payload(), 1024u * 1024u);
}

TEST(NatsConnection, RestartedServerGivesEventsAndSubscriptionsWorkAgain) {
  NatsServer server;
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for(server.url()), log, runtime);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  Inbox inbox;
  auto subscription = client.subscribe("korva.restart", inbox.deliver());
  ASSERT_TRUE(subscription) << display(subscription.error());

  server.stop();
  const int lost = log.wait_for_kind<Disconnected>();
  ASSERT_GE(lost, 0);
  EXPECT_NE(client.connection_state(), ConnectionState::Connected);
  server.start();
  // The log still holds the Connected event of the first connection. Searching from the loss
  // onwards skips it; from position 0 the wait would succeed at once.
  ASSERT_GE(log.wait_for_kind<Connected>(static_cast<std::size_t>(lost)), 0);

  // The same header name is sent twice to check that both values arrive, and in their order.
  ASSERT_TRUE(client.publish("korva.restart", bytes("again"), {{"Trace", "1"}, {"Trace", "2"}}));
  ASSERT_TRUE(inbox.wait_for_count(1));
  const auto message = inbox.messages().front();
  EXPECT_EQ(korva::testing::text(message.payload), "again");
  EXPECT_EQ(message.headers, (Headers{{"Trace", "1"}, {"Trace", "2"}}));
}

TEST(NatsConnection, WrongPasswordFirstAndCorrectedServerLaterEndsConnected) {
  NatsServerOptions server_options;
  server_options.extra_config = R"(authorization { users = [ { user: "probe", password: "old" } ] })";
  NatsServer server(server_options);
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for(server.url(), UserPassword{"probe", "s3cret"}), log, runtime);
  // The refusal must have happened before the password is corrected, or the test would not show a
  // recovery from it.
  ASSERT_GE(log.wait_for_kind<ClientError>(), 0);

  server.stop();
  server.set_extra_config(kUsers);
  server.start();
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  EXPECT_EQ(client.connection_state(), ConnectionState::Connected);
}

TEST(NatsConnection, ConnectionClosedByTheClientIsReplacedWithItsSubscriptions) {
  NatsServerOptions server_options;
  server_options.extra_config = kUsers;
  NatsServer server(server_options);
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for(server.url(), UserPassword{"probe", "s3cret"}), log, runtime);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  Inbox inbox;
  auto subscription = client.subscribe("korva.replaced", inbox.deliver());
  ASSERT_TRUE(subscription);

  // The password changes while the client is away: reconnects are refused until nats.c gives up on this
  // connection and closes it.
  server.stop();
  server.set_extra_config(R"(authorization { users = [ { user: "probe", password: "other" } ] })");
  server.start();
  const int closed = log.wait_for_kind<Closed>(0, std::chrono::seconds(60));
  ASSERT_GE(closed, 0);

  server.stop();
  server.set_extra_config(kUsers);
  server.start();
  // Only a Connected event after the close counts, as the one from the start of the test is still
  // in the log.
  ASSERT_GE(log.wait_for_kind<Connected>(static_cast<std::size_t>(closed), std::chrono::seconds(60)), 0);
  ASSERT_TRUE(client.publish("korva.replaced", bytes("back")));
  ASSERT_TRUE(inbox.wait_for_count(1));
}

TEST(NatsConnection, FullChannelDropsMessagesAndReportsOneSlowConsumer) {
  NatsServer server;
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for(server.url()), log, runtime);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  // With room for one message, the first of the three published below stays queued and the other
  // two are dropped, yet just one SlowConsumer event is expected for both drops.
  auto [tx, rx] = runtime::make_channel<Message>(1);
  auto subscription = client.subscribe("korva.full", std::move(tx));
  ASSERT_TRUE(subscription);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.publish("korva.full", bytes(std::to_string(i))));
  ASSERT_GE(log.wait_for_kind<SlowConsumer>(), 0);
  // A marker behind the three: once it is offered (and dropped too), all three have been offered.
  Inbox marker;
  auto marker_subscription = client.subscribe("korva.full.done", marker.deliver());
  ASSERT_TRUE(client.publish("korva.full.done", bytes("done")));
  ASSERT_TRUE(marker.wait_for_count(1));
  EXPECT_EQ(rx.len(), 1u);
  int slow = 0;
  for (const auto& e : log.events()) slow += std::holds_alternative<SlowConsumer>(e) ? 1 : 0;
  EXPECT_EQ(slow, 1);
}

TEST(NatsConnection, QueuedBytesAreBoundedAndGivenBackWhenTheReceiverDropsTheMessages) {
  NatsServer server;
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for(server.url()), log, runtime);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
  // Room for a thousand messages by count, but by size for two large ones and a small marker.
  const std::string subject = "korva.bytes";
  const std::vector<std::uint8_t> large(4000, 0x5a);
  // A message counts with its subject and its payload: 11 + 4000 = 4011 bytes.
  const std::size_t one = subject.size() + large.size();
  auto [tx, rx] = runtime::make_channel<Message>(1000);
  // The limit is 2 * 4011 + 2005 = 10027 bytes. Two large messages take 8022 and leave 2005, too
  // little for a third but plenty for the marker's 11 + 1 = 12.
  auto subscription = client.subscribe(subject, std::move(tx), 2 * one + one / 2);
  ASSERT_TRUE(subscription);
  // Messages of one subscription are offered in order: the marker, which always fits, comes after the large
  // ones, so once it is queued every large one before it was offered.
  const auto offer = [&](int count) {
    // A failed ASSERT in a lambda leaves only the lambda, not the test around it.
    for (int i = 0; i < count; ++i) ASSERT_TRUE(client.publish(subject, large));
    ASSERT_TRUE(client.publish(subject, bytes("m")));
  };
  // Large messages taken out are kept, so that their bytes stay held.
  std::vector<Message> held;
  // Takes messages out until the one-byte marker and returns their payload sizes in order. The
  // marker is not kept, so its bytes are released at once. After 20 seconds it gives up, and a
  // missing marker then shows as a wrong list instead of a hang.
  const auto take_until_marker = [&] {
    std::vector<std::size_t> sizes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = rx.try_recv()) {
        sizes.push_back(m->payload.size());
        if (m->payload.size() == 1) break;
        held.push_back(std::move(*m));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return sizes;
  };

  offer(5);
  // Of the five large messages two fit and three are dropped; the marker still finds room behind
  // them.
  EXPECT_EQ(take_until_marker(), (std::vector<std::size_t>{4000, 4000, 1}));
  ASSERT_GE(log.wait_for_kind<SlowConsumer>(), 0);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(message_bytes(held[0]), one);

  // Taking the messages out is not enough while they are held...
  offer(1);
  // The two held messages still account for 8022 of the 10027 bytes, so the new large one is
  // refused and only the marker gets through.
  EXPECT_EQ(take_until_marker(), (std::vector<std::size_t>{1}));
  // ...dropping them gives their bytes back.
  held.clear();
  offer(3);
  // With the whole limit free again the result is as in the first round: two of the three large
  // messages fit, then the marker.
  EXPECT_EQ(take_until_marker(), (std::vector<std::size_t>{4000, 4000, 1}));
}

TEST(NatsConnection, LatestEventChannelFollowsTheClient) {
  NatsServer server;
  qel_logger::ScopedCapture capture;
  ClientRuntime runtime;
  auto setup = setup_nats(settings_for(server.url()), runtime.executor(), runtime.pool());
  ASSERT_TRUE(setup) << setup.error().text;
  // Blocks until the event channel shows an event of the argument's type; the argument's value is
  // not used. The coroutine runs on an io_context of its own, whose run() returns once the
  // coroutine has finished.
  auto wait_for = [&](auto kind) {
    using Kind = decltype(kind);
    asio::io_context io;
    std::optional<NatsEvent> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          seen = co_await setup->events.wait_for(
              [](const NatsEvent& e) { return std::holds_alternative<Kind>(e); });
        },
        asio::detached);
    io.run();
    return seen.has_value();
  };
  EXPECT_TRUE(wait_for(Connected{}));
  EXPECT_EQ(setup->client.connection_state(), ConnectionState::Connected);
  server.stop();
  EXPECT_TRUE(wait_for(Disconnected{}));
  EXPECT_TRUE(capture->contains("Established connection", qel_logger::Level::Info));
  EXPECT_TRUE(capture->contains("Lost connection", qel_logger::Level::Warn));
}

TEST(NatsConnection, OutageLongerThanTheDefaultReconnectAttemptsEndsConnected) {
  NatsServer server;
  const auto settings = settings_for(server.url());
  // The options are prepared in a separate step here, so that the reconnect timing can be changed
  // before the client starts.
  auto prepared = prepare_options(settings);
  ASSERT_TRUE(prepared) << prepared.error().text;
  // An attempt every 10 ms: nats.c's default of 60 attempts would be used up well within the outage.
  ASSERT_EQ(natsOptions_SetReconnectWait(prepared->options.get(), 10), NATS_OK);
  // Without jitter the pace stays at 10 ms, which leaves room for about 300 attempts in the 3
  // seconds waited below, five times the default of 60.
  ASSERT_EQ(natsOptions_SetReconnectJitter(prepared->options.get(), 0, 0), NATS_OK);
  ClientRuntime runtime;
  EventLog log;
  auto setup =
      start_client(std::move(*prepared), settings.url, runtime.executor(), runtime.pool(), log.observer());
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);

  server.stop();
  const int lost = log.wait_for_kind<Disconnected>();
  ASSERT_GE(lost, 0);
  // Here the timeout is the good outcome: -1 means that the connection was not given up during the
  // outage.
  EXPECT_LT(log.wait_for_kind<Closed>(static_cast<std::size_t>(lost), std::chrono::seconds(3)), 0);
  server.start();
  ASSERT_GE(log.wait_for_kind<Connected>(static_cast<std::size_t>(lost)), 0);
  // Looks through the whole log once more, which also covers a close between the end of the
  // 3-second wait and the reconnect.
  for (const auto& event : log.events()) EXPECT_FALSE(std::holds_alternative<Closed>(event));
}

// Heap bytes in use at the moment. A sanitizer build replaces malloc, so glibc's own statistics
// would not see its allocations and the sanitizer's count is read instead.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

TEST(NatsConnection, ManyReplacedConnectionsAreFreedAndMemoryDoesNotGrow) {
  NatsServer server;
  const auto settings = settings_for(server.url());
  auto prepared = prepare_options(settings);
  ASSERT_TRUE(prepared) << prepared.error().text;
  ClientRuntime runtime;
  EventLog log;
  auto [latest, events] = runtime::make_watch<NatsEvent>(Disconnected{});
  // The supervisor is started directly because the test needs it to get at the current connection
  // and close it.
  auto supervisor = Supervisor::start(std::move(*prepared), {settings.url, std::move(latest), log.observer()},
                                      runtime.executor(), runtime.pool());
  Client client(supervisor);
  Inbox inbox;
  auto subscription = client.subscribe("korva.replaced", inbox.deliver());
  ASSERT_TRUE(subscription);

  // Weak pointers let the test see whether a connection has been freed without keeping it alive
  // itself.
  std::vector<std::weak_ptr<Connection>> replaced;
  std::size_t from = 0;
  // Closes the current connection as nats.c does when it gives up on one; the supervisor replaces it.
  auto replace = [&](int round) {
    const int connected = log.wait_for_kind<Connected>(from);
    ASSERT_GE(connected, 0);
    // Moves past the Connected event just used, so that the next round waits for the replacement's
    // event. Otherwise the old event would match again and the round could pick up the connection
    // that is being closed.
    from = static_cast<std::size_t>(connected) + 1;
    auto connection = supervisor->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client.publish("korva.replaced", bytes(std::to_string(round))));
    replaced.push_back(connection);
    // Closes the connection underneath the supervisor, which has to notice this and set up
    // another. The local shared pointer goes away when the lambda returns.
    natsConnection_Close(connection->nc());
  };
  constexpr int kWarmUp = 20;
  constexpr int kRounds = 200;
  // The warm-up rounds let one-time allocations happen before the first measurement. The macro
  // ends the test when an ASSERT inside the lambda fails, which by itself would only end that
  // round.
  for (int round = 0; round < kWarmUp; ++round) ASSERT_NO_FATAL_FAILURE(replace(round));
  const std::size_t before = allocated_bytes();
  for (int round = kWarmUp; round < kWarmUp + kRounds; ++round) ASSERT_NO_FATAL_FAILURE(replace(round));
  // The last round has closed its connection too, so its replacement must be up before the final
  // publish.
  ASSERT_GE(log.wait_for_kind<Connected>(from), 0);
  // The client lets go of the last replaced connection at its next publish.
  ASSERT_TRUE(client.publish("korva.replaced", bytes("last")));
  const std::size_t after = allocated_bytes();

  for (const auto& connection : replaced) EXPECT_TRUE(connection.expired());
  // What the test itself keeps grows too (events, received messages): well under 1 KiB per round.
  EXPECT_LT(after, before + kRounds * 1024) << "grew by " << (after - before) << " bytes";
  // The subscription was restored on the last connection (messages published just before a close may be
  // lost with it).
  EXPECT_TRUE(inbox.wait_for_payload("last"));
}

TEST(NatsConnection, UrlWithoutPortUsesTheDefaultPort) {
  NatsServerOptions server_options;
  // The server has to listen on the default port itself, since the URL below names none; the port
  // must therefore be free on the machine running the test.
  server_options.port = kDefaultNatsPort;
  NatsServer server(server_options);
  ClientRuntime runtime;
  EventLog log;
  Client client = connect_or_fail(settings_for("nats://127.0.0.1"), log, runtime);
  ASSERT_GE(log.wait_for_kind<Connected>(), 0);
}

}  // namespace
}  // namespace korva::korvaprobe::nats
