// The probe actor facing a hostile or careless peer: bodies that are not protobuf, trace-context headers
// that are not W3C, large bodies and floods, secrets that must stay out of the log. Whatever arrives, the
// actor answers as the protocol says (or not at all) and keeps serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe_actor_support.h"
#include "qel_crypto/test_encryption.h"

namespace korva::testing {
namespace {

namespace enc = encryption;

const Bytes kOk = {0x0A, 0x00};
const char* const kInvalid = "Received invalid job request";

// The value of header `name` in the reply, if any. nats.c's parser reads an empty header followed by
// another as one header whose value is the next line ("tracestate" = "traceparent: 00-..."); the
// header is found there as well.
std::optional<std::string> header_of(const Reply& reply, const std::string& name) {
  const std::string line = name + ": ";
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
    if (value.rfind(line, 0) == 0) return value.substr(line.size());
  }
  return std::nullopt;
}

// A length-delimited field: its tag, the length as a varint, the bytes.
Bytes field(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  std::size_t n = content.size();
  do {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Field 1 nested `depth` times around nothing.
Bytes nested(std::size_t depth) {
  Bytes out;
  for (std::size_t i = 0; i < depth; ++i) out = field(0x0A, out);
  return out;
}

// Replies carry the trace context of the handler's span, a child of the span the request names.
TEST(ProbeHostilePeer, RepliesContinueTheRequestersTraceAndIgnoreBogusTraceContext) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00f067aa0ba902b7";
  for (const char* rest : {"info.modules", "jobs.sensor3.trigger"}) {
    SCOPED_TRACE(rest);
    const Reply reply =
        core.ask(probe.subject(rest), {}, {{"traceparent", "00-" + trace_id + "-" + parent + "-01"}});
    const auto traceparent = header_of(reply, "traceparent");
    ASSERT_TRUE(traceparent) << "the reply carries the trace context";
    ASSERT_EQ(traceparent->size(), 55u) << *traceparent;
    EXPECT_EQ(traceparent->substr(0, 36), "00-" + trace_id + "-") << "the requester's trace";
    EXPECT_NE(traceparent->substr(36, 16), parent) << "a span of its own";
  }
  probe.queued_commands();

  const std::string zeros(32, '0');
  const std::vector<std::pair<const char*, std::string>> bogus = {
      {"garbage", "not a traceparent"},
      {"no flags", "00-" + trace_id + "-" + parent},
      {"all-zero span id", "00-" + trace_id + "-0000000000000000-01"},
      {"upper-case hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01"},
      {"version ff", "ff-" + trace_id + "-" + parent + "-01"},
      {"short trace id", "00-" + trace_id.substr(1) + "-" + parent + "-01"},
      {"huge value", "00-" + trace_id + "-" + parent + "-01" + std::string(60000, 'a')},
      {"empty", ""},
  };
  for (const auto& [name, value] : bogus) {
    SCOPED_TRACE(name);
    const Reply reply =
        core.ask(probe.subject("info.modules"), {}, {{"traceparent", value}, {"tracestate", value}});
    const auto traceparent = header_of(reply, "traceparent");
    ASSERT_TRUE(traceparent) << "a fresh trace context";
    EXPECT_EQ(traceparent->find(trace_id), std::string::npos) << "not adopted: " << *traceparent;
    EXPECT_NE(traceparent->substr(3, 32), zeros);
  }
  // The all-zero trace id is refused as well.
  const Reply reply =
      core.ask(probe.subject("info.modules"), {}, {{"traceparent", "00-" + zeros + "-" + parent + "-01"}});
  const auto traceparent = header_of(reply, "traceparent");
  ASSERT_TRUE(traceparent);
  EXPECT_NE(traceparent->substr(3, 32), zeros);
  EXPECT_TRUE(probe.stop());
}

struct Malformed {
  const char* name;
  Bytes body;
  // Broken at the wire level; otherwise only the create request's own fields are wrong, and the empty
  // delete and trigger requests skip the bytes as unknown fields.
  bool wire = true;
};

// Bodies that are no well-formed message: info requests get no reply, create requests the invalid-request
// reply, delete and trigger requests theirs where the wire format is broken; every later request is still
// served.
TEST(ProbeHostilePeer, MalformedBodiesOnEverySubjectLeaveTheActorServing) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  ::zephon::CreateJobRequestV5 non_utf8;
  non_utf8.mutable_data()->set_name("ok");
  non_utf8.mutable_interval()->set_seconds(60);
  Bytes non_utf8_body = bytes_of(non_utf8);
  // The name's two bytes "ok" become an invalid UTF-8 sequence.
  const auto at =
      std::search(non_utf8_body.begin(), non_utf8_body.end(), std::begin("ok"), std::end("ok") - 1);
  ASSERT_NE(at, non_utf8_body.end());
  at[0] = 0xC3;
  at[1] = 0x28;
  const Malformed bodies[] = {
      {"truncated varint", {0x08, 0xFF}},
      {"truncated length-delimited field", {0x12, 0x05, 'a'}},
      {"huge length", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}},
      {"overlong varint", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"wire type 7", {0x0F}},
      {"field number 0", {0x00, 0x01}},
      {"unterminated group", {0x0B}},
      {"deep nesting", nested(5000), false},
      {"non-UTF-8 string", non_utf8_body, false},
  };
  core.ask(probe.subject("info"), info_body(5));
  ASSERT_TRUE(probe.next_command());
  for (const Malformed& m : bodies) {
    SCOPED_TRACE(m.name);
    const int info = core.send(probe.subject("info"), m.body);
    const int later_info = core.send(probe.subject("info"), info_body(5));
    EXPECT_FALSE(core.answered_before(info, later_info))
        << "no reply to an info request that does not decode";
    ASSERT_TRUE(probe.next_command()) << "the later info request was served";

    ::zephon::CreateJobReply create;
    const Reply created = core.ask(probe.subject("jobs.sensor1.create"), m.body);
    ASSERT_TRUE(create.ParseFromArray(created.payload.data(), static_cast<int>(created.payload.size())));
    EXPECT_EQ(create.error().code(), 2);
    EXPECT_FALSE(create.error().message().empty());
    EXPECT_TRUE(probe.queued_commands().empty());
    if (!m.wire) continue;
    ::zephon::DeleteJobReply deleted;
    const Reply del = core.ask(probe.subject("jobs.sensor1.delete"), m.body);
    ASSERT_TRUE(deleted.ParseFromArray(del.payload.data(), static_cast<int>(del.payload.size())));
    EXPECT_EQ(deleted.error().message(), kInvalid);
    EXPECT_EQ(core.ask(probe.subject("jobs.sensor1.trigger"), m.body).payload, (Bytes{0x1A, 0x00}));
    EXPECT_TRUE(probe.queued_commands().empty());
  }
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor1.trigger"), {}).payload, kOk);
  EXPECT_EQ(probe.queued_commands(), (std::vector<std::string>{"Trigger 1"}));
  EXPECT_TRUE(probe.stop());
}

// Requests without reply subject on each subject change nothing and get nothing; large bodies near the
// server's limit and a flood on all subjects at once are all answered.
TEST(ProbeHostilePeer, NoReplySubjectsLargeBodiesAndAFloodAreServed) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  core.ask(probe.subject("info"), info_body(5));
  ASSERT_TRUE(probe.next_command());
  for (const char* rest : {"info", "info.modules", "info.modules.orvendal.good", "jobs.sensor1.create",
                           "jobs.sensor1.delete", "jobs.sensor1.trigger", "control.clear"})
    core.send_without_reply(probe.subject(rest), {});
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor2.trigger"), {}).payload, kOk);
  EXPECT_EQ(probe.queued_commands(), (std::vector<std::string>{"Trigger 2"}));

  // A body of 900 kB: a create request whose sensor data holds one large setting.
  ::zephon::CreateJobRequestV5 large;
  (*large.mutable_data()->mutable_settings())["blob"] = std::string(900 * 1024, 'x');
  large.mutable_interval()->set_seconds(60);
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor4.create"), bytes_of(large)).payload, kOk);
  EXPECT_EQ(probe.queued_commands(), (std::vector<std::string>{"Periodic 60s 4"}));
  // An info request of the same size whose padding is an unknown field.
  Bytes padded = info_body(5);
  const Bytes unknown = field(0x7A, Bytes(900 * 1024, 'y'));  // field 15
  padded.insert(padded.end(), unknown.begin(), unknown.end());
  EXPECT_FALSE(core.ask(probe.subject("info"), padded).payload.empty());
  EXPECT_EQ(probe.queued_commands().size(), 1u);

  // A flood of triggers and modules requests; every one is answered, the commands in order.
  std::vector<int> sent;
  std::size_t triggers = 0;
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) {
    sent.push_back(core.send(probe.subject(i % 2 ? "info.modules" : "jobs.sensor9.trigger"), {}));
    if (i % 64 == 0) triggers += probe.queued_commands().size();
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int n : sent) {
    ASSERT_TRUE(core.reply_to(n)) << "request " << n << " of the flood got no reply";
    triggers += probe.queued_commands().size();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  triggers += probe.queued_commands().size();
  EXPECT_EQ(triggers, static_cast<std::size_t>(kFlood / 2));
  EXPECT_TRUE(probe.stop());
}

// A secret that decrypts reaches the job command and no log line at any level.
TEST(ProbeHostilePeer, DecryptedSecretsStayOutOfTheLog) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  const std::string secret = "pl41n-s3cr3t-of-the-test";
  for (std::uint32_t version : {3u, 5u}) {
    SCOPED_TRACE(version);
    core.ask(probe.subject("info"), info_body(version));
    ASSERT_TRUE(probe.next_command());
    for (const std::string& value :
         {enc::rsa_only_text(probe.public_key(), secret), enc::hybrid_text(probe.public_key(), secret)}) {
      const Bytes body = create_body_with_password(version, value);
      EXPECT_EQ(core.ask(probe.subject("jobs.sensor7.create"), body).payload, kOk);
      auto command = probe.next_command();
      ASSERT_TRUE(command);
      const auto* periodic = std::get_if<probe::JobCommand::Periodic>(&command->kind);
      ASSERT_TRUE(periodic);
      EXPECT_EQ(periodic->settings.data().passwords().at("secret"), secret);
    }
  }
  ASSERT_TRUE(probe.stop());
  for (const auto& event : probe.events_since(0)) {
    EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
    for (const auto& [name, value] : event.fields)
      EXPECT_EQ(value.find(secret), std::string::npos) << name << " of " << event.message;
  }
}

}  // namespace
}  // namespace korva::testing
