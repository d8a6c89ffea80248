// The information requests over NATS: the session protocol negotiation with its replies, capability sets
// and log lines, and the module list and module information requests with the test modules loaded.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe_actor_support.h"

namespace korva::testing {
namespace {

using google::protobuf::util::MessageDifferencer;

// The events of `target` with this level, their messages in order.
std::vector<std::string> messages_of(const std::vector<CapturedEvent>& events, std::string_view target,
                                     Level level) {
  // Target and level must match exactly, so one call yields one level's lines in log order; how
  // lines of different levels interleave is lost and has to be checked on the events themselves.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.target == target && e.level == level) out.push_back(e.message);
  }
  return out;
}

// The expected fate of a request: Info is a filled-in reply, EmptyBody a reply with a payload of
// zero bytes. NoReply requests are sent with a reply subject and stay unanswered, while
// NoReplySubject ones are published without any.
enum class Outcome { Info, EmptyBody, NoReply, NoReplySubject };

struct Step {
  const char* name;
  Bytes body;
  Outcome outcome;
  // Accepted versions: the capability set that reaches the scheduler's side.
  std::optional<std::string> capabilities = {};
};

// One probe takes the whole table in order because the negotiated version carries over from step
// to step and shows up in the log. Only accepted requests may move it: after the second version 3,
// six refused steps follow, and the next accepted one must still log a transition from Some(3) to
// 4.
TEST(ProbeInfoRequests, NegotiationEdgeCasesGiveTheirRepliesCommandsAndLogLines) {
  NatsServer server;
  ProbeOptions options;
  options.name = "negotiator";
  options.access_key = "123456789";
  ProbeUnderTest probe(server, options);
  TestCore& core = probe.core();
  const std::string info = probe.subject("info");
  const std::size_t mark = probe.mark();

  // In the hand-written bodies 0x08 is the tag of field 1 as a varint, here with no value after
  // it, and 0x0A is field 1 as a length-delimited value, here the single byte "A". The step
  // without reply subject asks for version 5, which is otherwise accepted, to show that such a
  // request changes neither the version nor the commands.
  const Step steps[] = {
      {"version 5 first", info_body(5), Outcome::Info, "{PersistentData}"},
      {"empty body reads as version 0", {}, Outcome::EmptyBody},
      {"3 after 5", info_body(3), Outcome::Info, "{}"},
      {"the same version twice", info_body(3), Outcome::Info, "{}"},
      {"truncated varint", {0x08}, Outcome::NoReply},
      {"wrong wire type", {0x0A, 0x01, 0x41}, Outcome::NoReply},
      {"version 6", info_body(6), Outcome::EmptyBody},
      {"largest version", info_body(std::numeric_limits<std::uint32_t>::max()), Outcome::EmptyBody},
      {"version 2", info_body(2), Outcome::EmptyBody},
      {"no reply subject", info_body(5), Outcome::NoReplySubject},
      {"4 after refused ones", info_body(4), Outcome::Info, "{PersistentData}"},
      {"5 after 4", info_body(5), Outcome::Info, "{PersistentData}"},
      {"5 again", info_body(5), Outcome::Info, "{PersistentData}"},
  };
  // The first accepted reply is kept here as the reference for the later ones and is decoded after
  // the loop.
  std::optional<Bytes> info_reply;
  std::vector<int> unanswered;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.outcome == Outcome::NoReplySubject) {
      // There is no request number to follow up, so this step is judged by the next step's command
      // list and by the log lines at the end.
      core.send_without_reply(info, step.body);
      continue;
    }
    const int n = core.send(info, step.body);
    if (step.outcome == Outcome::NoReply) {
      // Silence can't be confirmed right away; the number is kept until a later request on this
      // subject has been answered.
      unanswered.push_back(n);
      continue;
    }
    const auto reply = core.reply_to(n);
    ASSERT_TRUE(reply);
    // Requests on the info subject are served in order: the earlier ones without reply had their turn.
    for (int earlier : unanswered) EXPECT_FALSE(core.answered(earlier));
    unanswered.clear();
    if (step.outcome == Outcome::EmptyBody) {
      EXPECT_TRUE(reply->payload.empty());
    } else {
      // Every accepted request gets the same reply.
      if (!info_reply) info_reply = reply->payload;
      EXPECT_EQ(reply->payload, *info_reply);
    }
    // The command is sent before the reply is published.
    const std::vector<std::string> expected_commands =
        step.capabilities ? std::vector<std::string>{"Capabilities " + *step.capabilities}
                          : std::vector<std::string>{};
    // Reading the queue also empties it, so each answered step sees just what was sent since the
    // previous one. A command wrongly sent by a silent step in between would turn up here as an
    // extra entry.
    EXPECT_EQ(probe.queued_commands(), expected_commands);
  }
  // Silent requests are checked only when a later step is answered, so one at the end of the table
  // would go unchecked.
  ASSERT_TRUE(unanswered.empty()) << "the table ends with an answered request";
  // The log is read after the task has ended, when it can add no more lines.
  ASSERT_TRUE(probe.stop());

  ASSERT_TRUE(info_reply);
  ::zephon::ProbeInfoReply decoded;
  ASSERT_TRUE(decoded.ParseFromArray(info_reply->data(), static_cast<int>(info_reply->size())));
  // 0x12 is (2 << 3) | 2, the tag of field 2 as a length-delimited value.
  EXPECT_EQ(info_reply->front(), 0x12) << "field 1 is never written";
  EXPECT_EQ(decoded.probe_id(), probe.config().id.hyphenated());
  EXPECT_EQ(decoded.name(), "negotiator");
  // The CRC-32 check value of "123456789".
  EXPECT_EQ(decoded.access_key_proof(), 0xCBF43926u);
  EXPECT_EQ(Bytes(decoded.public_key().begin(), decoded.public_key().end()), probe.public_key());

  const auto events = probe.events_since(mark);
  // Six lines for the six accepted steps; the version 5 request without reply subject would have
  // added a line between the second 3 and the 4.
  EXPECT_EQ(messages_of(events, "probe::info", Level::Info),
            (std::vector<std::string>{
                "Setting session protocol version to 5", "Setting session protocol version to 3",
                "Setting session protocol version to 3", "Setting session protocol version to 4",
                "Setting session protocol version to 5", "Setting session protocol version to 5"}));
  EXPECT_EQ(
      messages_of(events, "probe::info", Level::Debug),
      (std::vector<std::string>{
          "Transitioning from protocol version None to protocol version 5",
          "According to negotiated session protocol v5 Korva Core server is capable of {PersistentData}",
          "Transitioning from protocol version Some(5) to protocol version 3",
          "According to negotiated session protocol v3 Korva Core server is capable of {}",
          "Transitioning from protocol version Some(3) to protocol version 3",
          "According to negotiated session protocol v3 Korva Core server is capable of {}",
          "Transitioning from protocol version Some(3) to protocol version 4",
          "According to negotiated session protocol v4 Korva Core server is capable of {PersistentData}",
          "Transitioning from protocol version Some(4) to protocol version 5",
          "According to negotiated session protocol v5 Korva Core server is capable of {PersistentData}",
          "Transitioning from protocol version Some(5) to protocol version 5",
          "According to negotiated session protocol v5 Korva Core server is capable of {PersistentData}"}));
  // The INFO line sits between the two DEBUG lines of its request.
  std::vector<std::string> first_three;
  // TRACE lines are passed over because the arrival line of each request would otherwise take up
  // one of the three places.
  for (const auto& e : events) {
    if (e.target == "probe::info" && e.level != Level::Trace && first_three.size() < 3)
      first_three.push_back(e.message);
  }
  EXPECT_EQ(first_three, (std::vector<std::string>{
                             "Transitioning from protocol version None to protocol version 5",
                             "Setting session protocol version to 5",
                             "According to negotiated session protocol v5 Korva Core server is capable of "
                             "{PersistentData}"}));
  // Seven refusals in table order: the empty body, the two bodies that don't decode, versions 6,
  // 4294967295 and 2, and the missing reply subject. With the six accepted steps they make up the
  // thirteen of the table.
  EXPECT_EQ(
      errors_of(events, "Failed to handle probe info request", Level::Warn),
      (std::vector<std::string>{"Unsupported session protocol version 0", "Invalid probe info request",
                                "Invalid probe info request", "Unsupported session protocol version 6",
                                "Unsupported session protocol version 4294967295",
                                "Unsupported session protocol version 2", "Missing reply subject: " + info}));
  // Every request was logged on arrival, also those that failed.
  EXPECT_EQ(with_message(events, "Received info request", Level::Trace).size(), std::size(steps));
}

TEST(ProbeInfoRequests, TheModuleListNamesEveryLoadedModuleWithItsRevision) {
  NatsServer server;
  ProbeUnderTest probe(server, with_modules({"good", "acme_ping"}));
  const Reply reply = probe.core().ask(probe.subject("info.modules"), {});
  ::zephon::ModulesReply decoded;
  ASSERT_TRUE(decoded.ParseFromArray(reply.payload.data(), static_cast<int>(reply.payload.size())));
  std::map<std::string, std::uint64_t> modules;
  // Protobuf maps iterate in no fixed order; the sorted copy allows one comparison that also fails
  // on an extra module. The keys are the modules' own names, such as "acme.ping", not the names
  // passed to with_modules.
  for (const auto& [key, revision] : decoded.modules()) modules[key] = revision;
  EXPECT_EQ(modules, (std::map<std::string, std::uint64_t>{{"acme.ping", 11}, {"korva.good", 7}}));
}

TEST(ProbeInfoRequests, WithoutModulesTheModuleListIsEmpty) {
  NatsServer server;
  ProbeUnderTest probe(server);
  const std::size_t mark = probe.mark();
  // Two 0xFF bytes are an unfinished varint, so a handler that parsed the body would fail on them.
  const Reply reply = probe.core().ask(probe.subject("info.modules"), {0xFF, 0xFF});
  EXPECT_TRUE(reply.payload.empty()) << "the body of a modules request is not read";
  probe.core().send_without_reply(probe.subject("info.modules"));
  // Its reply shows that the request before it has had its turn, so the expected warning is in the
  // log before the stop.
  probe.core().ask(probe.subject("info.modules"), {});
  ASSERT_TRUE(probe.stop());
  EXPECT_EQ(errors_of(probe.events_since(mark), "Failed to handle modules request", Level::Warn),
            std::vector<std::string>{"Missing reply subject: " + probe.subject("info.modules")});
}

TEST(ProbeInfoRequests, ModuleInformationIsFoundByVendorAndModuleTokens) {
  NatsServer server;
  ProbeUnderTest probe(server, with_modules({"good", "acme_ping"}));
  TestCore& core = probe.core();
  const std::size_t mark = probe.mark();
  auto mim = [&](std::string_view tokens) { return probe.subject("info.modules." + std::string(tokens)); };

  const Reply acme = core.ask(mim("acme.ping"), {});
  ::zephon::ModuleInformationReply decoded;
  ASSERT_TRUE(decoded.ParseFromArray(acme.payload.data(), static_cast<int>(acme.payload.size())));
  ASSERT_TRUE(decoded.has_mim());
  EXPECT_EQ(decoded.mim().revision(), 11u);
  // The catalog's own copy is the reference, so the whole message is compared and not just the
  // revision.
  const auto stored = probe.catalog().information("acme.ping");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(MessageDifferencer::Equals(decoded.mim(), *stored));
  EXPECT_EQ(acme.payload.front(), 0x0A) << "the information is nested as field 1";

  // A further token is ignored. (Map entries come in no fixed order, so the bytes may differ.)
  const Reply extra = core.ask(mim("acme.ping.extra"), {});
  // ParseFromArray clears the message first, so nothing of the previous reply remains in the
  // reused object.
  ASSERT_TRUE(decoded.ParseFromArray(extra.payload.data(), static_cast<int>(extra.payload.size())));
  EXPECT_TRUE(MessageDifferencer::Equals(decoded.mim(), *stored));
  const Reply good = core.ask(mim("korva.good"), {});
  ASSERT_TRUE(decoded.ParseFromArray(good.payload.data(), static_cast<int>(good.payload.size())));
  EXPECT_TRUE(MessageDifferencer::Equals(decoded.mim(), *probe.catalog().information("korva.good")));
  EXPECT_EQ(decoded.mim().revision(), 7u);

  // Requests the actor refuses get no reply; the next request on the subject is still served.
  for (const char* tokens : {"acme", "acme.pong", "Acme.ping", "korva.good5"}) {
    SCOPED_TRACE(tokens);
    const int refused = core.send(mim(tokens), {});
    // The refused request is already sent when the inner send runs, so a reply to it would have to
    // come before the valid one's.
    EXPECT_FALSE(core.answered_before(refused, core.send(mim("acme.ping"), {})));
  }
  core.send_without_reply(mim("acme.ping"));
  core.ask(mim("acme.ping"), {});
  ASSERT_TRUE(probe.stop());
  EXPECT_EQ(errors_of(probe.events_since(mark), "Failed to handle module information request", Level::Warn),
            (std::vector<std::string>{"Mim request misses module name token", "Mim not found for acme.pong",
                                      "Mim not found for Acme.ping", "Mim not found for korva.good5",
                                      "Missing reply subject: " + mim("acme.ping")}));
  // Module information requests, served or refused, put nothing on the job command channel.
  EXPECT_TRUE(probe.queued_commands().empty());
}

}  // namespace
}  // namespace korva::testing
