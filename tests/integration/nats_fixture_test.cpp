/*
 * Checks a started NatsServer through the nats.c client with a publish and subscribe round trip, a
 * JetStream account request, and a stop and start that must keep the port. Each test starts its
 * own server and connects through connect(). The nats.c handles sit in unique_ptr aliases, and
 * since locals go in reverse order, messages and connections are destroyed before their server.
 */
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <memory>
#include <string>

#include "support/nats_server.h"

namespace {

using korva::testing::NatsServer;

struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using Connection = std::unique_ptr<natsConnection, ConnectionDeleter>;
using Subscription = std::unique_ptr<natsSubscription, SubscriptionDeleter>;
using Msg = std::unique_ptr<natsMsg, MsgDeleter>;

Connection connect(const NatsServer& server) {
  natsConnection* raw = nullptr;
  // EXPECT is needed because ASSERT cannot be used in a function that returns a value. If raw is
  // still null the result is an empty Connection, which the callers catch with ASSERT_TRUE.
  EXPECT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
  return Connection(raw);
}

std::string round_trip(natsConnection* conn, const char* subject, const std::string& payload) {
  natsSubscription* raw_sub = nullptr;
  // Subscribe before publishing: core NATS stores nothing, so a message without a subscriber is
  // gone.
  EXPECT_EQ(natsConnection_SubscribeSync(&raw_sub, conn, subject), NATS_OK);
  Subscription sub(raw_sub);
  EXPECT_EQ(natsConnection_Publish(conn, subject, payload.data(), static_cast<int>(payload.size())), NATS_OK);
  natsMsg* raw_msg = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&raw_msg, sub.get(), 5000), NATS_OK);
  Msg msg(raw_msg);
  // Without a message the result is empty, so the caller's comparison fails instead of reading
  // through a null pointer.
  if (!msg) return {};
  return std::string(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
}

TEST(NatsFixture, PublishedMessageIsReceived) {
  NatsServer server;
  Connection conn = connect(server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(round_trip(conn.get(), "korva.fixture.test", "hello"), "hello");
}

TEST(NatsFixture, JetStreamIsEnabled) {
  NatsServer server;
  Connection conn = connect(server);
  ASSERT_TRUE(conn);
  natsMsg* reply = nullptr;
  ASSERT_EQ(natsConnection_RequestString(&reply, conn.get(), "$JS.API.INFO", "", 5000), NATS_OK);
  Msg msg(reply);
  std::string body(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
  EXPECT_NE(body.find("io.nats.jetstream.api.v1.account_info_response"), std::string::npos) << body;
  // An error reply can carry the same type name, so the type alone does not prove success.
  EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
}

TEST(NatsFixture, RestartKeepsThePort) {
  NatsServer server;
  const int port = server.port();
  server.stop();
  EXPECT_FALSE(server.running());
  server.start();
  EXPECT_EQ(server.port(), port);
  Connection conn = connect(server);
  ASSERT_TRUE(conn);
  EXPECT_EQ(round_trip(conn.get(), "korva.fixture.restart", "again"), "again");
}

}  // namespace
