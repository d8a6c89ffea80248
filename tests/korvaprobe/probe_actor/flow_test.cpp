// How the actor paces itself: requests queue while a handler waits for a full job command channel and are
// all answered afterwards, in their order; the heartbeat goes out while connected, at its interval, and
// stops while the server is gone; a cancelled token ends the task.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "probe_actor_support.h"

namespace korva::testing {
namespace {

using std::chrono::steady_clock;

TEST(ProbeFlow, ABurstLargerThanTheCommandChannelIsAnsweredWhileAHandlerWaits) {
  NatsServer server;
  constexpr std::size_t kCapacity = 2;
  ProbeOptions options;
  options.command_capacity = kCapacity;
  ProbeUnderTest probe(server, options);
  TestCore& core = probe.core();
  core.ask(probe.subject("info"), info_body(5));
  ASSERT_EQ(probe.queued_commands().size(), 1u);

  // Deletes and triggers reach the scheduler's side; the module list does not.
  constexpr int kRequests = 600;
  std::vector<int> commanding;
  std::vector<int> all;
  for (int i = 0; i < kRequests; ++i) {
    const std::string job = "jobs.sensor" + std::to_string(i);
    int n = 0;
    switch (i % 3) {
      case 0:
        n = core.send(probe.subject(job + ".delete"), {});
        commanding.push_back(n);
        break;
      case 1:
        n = core.send(probe.subject(job + ".trigger"), {});
        commanding.push_back(n);
        break;
      default:
        n = core.send(probe.subject("info.modules"), {});
        break;
    }
    all.push_back(n);
  }

  // Nobody reads the commands: the channel fills and the handler of the next command waits.
  const auto deadline = steady_clock::now() + kPatience;
  while (probe.commands().len() < kCapacity && steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(probe.commands().len(), kCapacity);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core.poll();
  std::size_t answered = 0;
  for (int n : commanding) answered += core.answered(n) ? 1 : 0;
  EXPECT_LE(answered, kCapacity) << "a command request was answered before its command was taken";

  // A slow reader: every request is answered, every command arrives, each subject's in request order.
  std::vector<std::string> deletes, triggers;
  std::size_t replies = 0;
  const auto end = steady_clock::now() + std::chrono::seconds(120);
  while ((deletes.size() + triggers.size() < commanding.size() || replies < all.size()) &&
         steady_clock::now() < end) {
    if (auto command = probe.commands().try_recv()) {
      const std::string text = describe(*command);
      (text.rfind("Delete", 0) == 0 ? deletes : triggers).push_back(text);
    }
    core.poll();
    replies = 0;
    for (int n : all) replies += core.answered(n) ? 1 : 0;
  }
  std::vector<int> unanswered;
  for (int n : all) {
    if (!core.answered(n)) unanswered.push_back(n);
  }
  EXPECT_EQ(unanswered, std::vector<int>{});
  std::vector<std::string> expected_deletes, expected_triggers;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 3 == 0) expected_deletes.push_back("Delete " + std::to_string(i));
    if (i % 3 == 1) expected_triggers.push_back("Trigger " + std::to_string(i));
  }
  EXPECT_EQ(deletes, expected_deletes);
  EXPECT_EQ(triggers, expected_triggers);
  for (int n : commanding) {
    if (core.answered(n)) {
      EXPECT_EQ(core.reply_to(n)->payload, (Bytes{0x0A, 0x00}));
    }
  }
  EXPECT_EQ(probe.nats_events().wait_for_kind<korvaprobe::nats::SlowConsumer>(0, std::chrono::seconds(0)), -1)
      << "no request was dropped";
}

// The heartbeat message: field 1 the run's id (hyphenated), then versions 3 and 5.
Bytes heartbeat_bytes(const Uuid& heartbeat_id) {
  const std::string id = heartbeat_id.hyphenated();
  Bytes out = {0x0A, 0x24};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), {0x10, 0x03, 0x18, 0x05});
  return out;
}

std::size_t count_of(const std::vector<CapturedEvent>& events, std::string_view message) {
  return with_message(events, message, Level::Trace).size();
}

TEST(ProbeFlow, TheFirstHeartbeatGoesOutAtOnce) {
  NatsServer server;
  ProbeUnderTest probe(server);  // an interval of an hour
  const auto heartbeat = probe.core().next_heartbeat();
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(*heartbeat, heartbeat_bytes(probe.heartbeat_id()));
  ::zephon::Heartbeat decoded;
  ASSERT_TRUE(decoded.ParseFromArray(heartbeat->data(), static_cast<int>(heartbeat->size())));
  EXPECT_EQ(decoded.probe_id(), probe.heartbeat_id().hyphenated());
  EXPECT_NE(decoded.probe_id(), probe.config().id.hyphenated()) << "the run's id, not the probe's";
  EXPECT_EQ(decoded.lowest_protocol_version(), 3u);
  EXPECT_EQ(decoded.highest_protocol_version(), 5u);
}

TEST(ProbeFlow, HeartbeatsGoOutAtTheIntervalOnlyWhileConnected) {
  NatsServer server;
  ProbeOptions options;
  options.heartbeat_seconds = 1;
  ProbeUnderTest probe(server, options);
  TestCore& core = probe.core();
  const Bytes expected = heartbeat_bytes(probe.heartbeat_id());

  std::vector<steady_clock::time_point> arrivals;
  for (int i = 0; i < 4; ++i) {
    const auto heartbeat = core.next_heartbeat();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(*heartbeat, expected);
    arrivals.push_back(steady_clock::now());
  }
  // Ticks follow a fixed schedule of one second: four heartbeats span at least two of its periods.
  EXPECT_GE(arrivals.back() - arrivals.front(), std::chrono::seconds(1));

  const std::size_t down = probe.mark();
  server.stop();
  const auto deadline = steady_clock::now() + kPatience;
  while (count_of(probe.events_since(down), "Skipping heartbeat publication") < 3 &&
         steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto outage = probe.events_since(down);
  ASSERT_GE(count_of(outage, "Skipping heartbeat publication"), 3u);
  EXPECT_TRUE(with_message(outage, "Publish heartbeat to NATS failed").empty());
  // What arrived before the server went away.
  while (core.next_heartbeat(std::chrono::milliseconds(1))) {
  }

  server.start();
  ASSERT_TRUE(core.next_heartbeat()) << "heartbeats resume";
  std::size_t received = 1;
  while (received < 3) {
    const auto heartbeat = core.next_heartbeat();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(*heartbeat, expected);
    ++received;
  }
  // Every heartbeat that arrived was published at a tick that was not skipped: nothing skipped came out
  // later.
  const auto since_down = probe.events_since(down);
  EXPECT_LE(received, count_of(since_down, "heartbeat publication") -
                          count_of(since_down, "Skipping heartbeat publication"));
  // Each tick while down wrote both lines.
  for (std::size_t i = 0; i < outage.size(); ++i) {
    if (outage[i].message != "Skipping heartbeat publication") continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(outage[i - 1].message, "heartbeat publication");
  }
}

// Fills the job command channel (capacity 1) and sends a second delete, whose handler then waits for room.
// Returns the waiting request.
int block_on_full_channel(ProbeUnderTest& probe) {
  TestCore& core = probe.core();
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor1.delete"), {}).payload, (Bytes{0x0A, 0x00}));
  EXPECT_EQ(probe.commands().len(), 1u);
  const std::size_t mark = probe.mark();
  const int waiting = core.send(probe.subject("jobs.sensor2.delete"), {});
  // The handler logs its TRACE line and goes straight on to the send, which waits.
  const auto deadline = steady_clock::now() + kPatience;
  while (with_message(probe.events_since(mark), "Trying to destroy").empty() &&
         steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(with_message(probe.events_since(mark), "Trying to destroy").empty());
  return waiting;
}

TEST(ProbeFlow, AStopWhileAHandlerWaitsIsTakenAfterTheHandlerHasFinished) {
  NatsServer server;
  ProbeOptions options;
  options.command_capacity = 1;
  ProbeUnderTest probe(server, options);
  const int waiting = block_on_full_channel(probe);
  const int queued = probe.core().send(probe.subject("jobs.sensor3.delete"), {});
  probe.cancel();
  EXPECT_FALSE(probe.finished(std::chrono::milliseconds(1500))) << "the task ended inside a handler";
  probe.core().poll();
  EXPECT_FALSE(probe.core().answered(waiting));

  ASSERT_TRUE(probe.commands().try_recv());
  ASSERT_TRUE(probe.core().reply_to(waiting)) << "the handler completes once there is room";
  // The request queued behind it may or may not be taken before the stop; the reader keeps making room
  // until the task has ended.
  std::vector<std::string> commands;
  const auto deadline = steady_clock::now() + kPatience;
  while (!probe.finished(std::chrono::milliseconds(5)) && steady_clock::now() < deadline) {
    if (auto command = probe.commands().try_recv()) commands.push_back(describe(*command));
  }
  ASSERT_TRUE(probe.finished(std::chrono::milliseconds(0)));
  for (auto& rest : probe.queued_commands()) commands.push_back(rest);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], "Delete 2");
  if (commands.size() > 1) {
    EXPECT_EQ(commands, (std::vector<std::string>{"Delete 2", "Delete 3"}));
    EXPECT_TRUE(probe.core().reply_to(queued)) << "a request that was taken is answered";
  } else {
    probe.core().poll();
    EXPECT_FALSE(probe.core().answered(queued));
  }
  const auto events = probe.events_since(0);
  EXPECT_EQ(with_message(events, "Probe stop requested", Level::Info).size(), 1u);
  EXPECT_EQ(with_message(events, "Probe shutdown", Level::Info).size(), 1u);
}

TEST(ProbeFlow, AHandlerThatWaitsHoldsBackTheHeartbeatWhichThenDoesNotCatchUp) {
  NatsServer server;
  ProbeOptions options;
  options.command_capacity = 1;
  options.heartbeat_seconds = 1;
  ProbeUnderTest probe(server, options);
  TestCore& core = probe.core();
  ASSERT_TRUE(core.next_heartbeat());
  const int waiting = block_on_full_channel(probe);
  // What was under way when the handler began to wait.
  while (core.next_heartbeat(std::chrono::milliseconds(300))) {
  }
  // While the handler waits the loop takes no tick: three intervals pass without a heartbeat.
  EXPECT_FALSE(core.next_heartbeat(std::chrono::milliseconds(3500)));
  EXPECT_FALSE(core.answered(waiting));

  ASSERT_TRUE(probe.commands().try_recv());
  ASSERT_TRUE(core.reply_to(waiting));
  ASSERT_TRUE(core.next_heartbeat()) << "the late tick fires once the loop is free";
  const auto late = steady_clock::now();
  ASSERT_TRUE(core.next_heartbeat());
  ASSERT_TRUE(core.next_heartbeat());
  // The missed ticks are not made up in a burst: the two after the late one follow the schedule.
  EXPECT_GE(steady_clock::now() - late, std::chrono::milliseconds(500));
}

// The traceparent header of a reply. The probe also writes an empty "tracestate"; nats.c, the test core's
// client, reads an empty header value as the header line after it, so the traceparent may arrive as the
// value of "tracestate".
std::optional<std::string> traceparent_of(const Reply& reply) {
  const std::string glued = "traceparent: ";
  for (const auto& [name, value] : reply.headers) {
    if (name == "traceparent") return value;
    if (value.rfind(glued, 0) == 0) return value.substr(glued.size());
  }
  return std::nullopt;
}

TEST(ProbeFlow, RepliesCarryTheTraceOfTheRequest) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00-" + trace_id + "-00f067aa0ba902b7-01";
  const std::size_t mark = probe.mark();
  const Headers traced = {{"traceparent", parent}, {"tracestate", "k=v"}};
  for (const char* rest : {"info.modules", "jobs.sensor1.delete"}) {
    SCOPED_TRACE(rest);
    const Reply reply = core.ask(probe.subject(rest), {}, traced);
    const std::optional<std::string> traceparent = traceparent_of(reply);
    ASSERT_TRUE(traceparent) << "the reply has no traceparent header";
    EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(),
                        std::pair<std::string, std::string>{"tracestate", "k=v"}),
              reply.headers.end());
    // The handler's span is a child of the request's: same trace, a span of its own.
    EXPECT_EQ(traceparent->substr(0, 36), "00-" + trace_id + "-");
    EXPECT_NE(traceparent->substr(36, 16), "00f067aa0ba902b7");
  }
  EXPECT_TRUE(
      with_message(probe.events_since(mark), "Could not extract tracing context from NATS message.").empty());

  // A request without headers, or with a value that does not parse, is served all the same.
  const std::size_t untraced = probe.mark();
  EXPECT_TRUE(core.ask(probe.subject("info.modules"), {}).payload.empty());
  EXPECT_TRUE(core.ask(probe.subject("info.modules"), {}, {{"traceparent", "garbage"}}).payload.empty());
  const auto missing = with_message(probe.events_since(untraced),
                                    "Could not extract tracing context from NATS message.", Level::Trace);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("error"), "Missing 'traceparent' header in NATS message");
}

TEST(ProbeFlow, CancellingTheTokenEndsTheTaskAndClosesTheCommandChannel) {
  NatsServer server;
  ProbeUnderTest probe(server);
  probe.core().ask(probe.subject("jobs.sensor1.delete"), {});
  const std::size_t mark = probe.mark();
  ASSERT_TRUE(probe.stop());
  std::vector<std::string> lines;
  for (const auto& e : probe.events_since(mark)) {
    if (e.target == "probe") lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Probe stop requested", "Probe shutdown"}));
  // What was sent before the stop is still delivered; then the channel is closed.
  EXPECT_EQ(probe.queued_commands(), std::vector<std::string>{"Delete 1"});
  EXPECT_TRUE(probe.commands().is_closed());
}

}  // namespace
}  // namespace korva::testing
