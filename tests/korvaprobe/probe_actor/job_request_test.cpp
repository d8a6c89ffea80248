// The job requests over NATS: every create, delete, trigger and clear form under each session protocol
// version, with the exact reply bytes, the commands that reach the scheduler's side and the handler's ERROR
// lines; the requests that get no reply; a scheduler that has gone.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe_actor_support.h"
#include "qel_crypto/test_encryption.h"

namespace korva::testing {
namespace {

namespace enc = encryption;

// In protobuf wire form 0x0A is field 1 as a length-delimited value and 0x00 its length, so this
// is a reply whose field 1 holds an empty message.
const Bytes kOk = {0x0A, 0x00};
// Field 3, again an empty message. It has no room for a text, so the cases look for the reason of
// a failed trigger in the handler's ERROR line.
const Bytes kTriggerError = {0x1A, 0x00};
// Each byte has its continuation bit set, so the first varint never ends and no message type can
// decode it.
const Bytes kGarbage = {0xFF, 0xFF, 0xFF};
// Field 7 (varint), which no request type has: skipped.
const Bytes kUnknownField = {0x38, 0x01};

// CreateJobReply {error: JobError {message: text, code: 2}}.
Bytes create_error(const std::string& text) {
  // Lengths are written as single bytes, which a varint allows up to 127. With at most 119
  // characters the outer length stays at 123 or below. The check doesn't stop the function; it
  // marks the test as failed and the bytes are still built.
  EXPECT_LT(text.size(), 120u) << "one-byte lengths only";
  // The outer length counts the text plus four bytes: tag and length of the message before it, tag
  // and value of the code after it. "Missing trigger" has 15 characters, so the reply starts 0x12,
  // 19, 0x0A, 15.
  Bytes out = {0x12, static_cast<std::uint8_t>(text.size() + 4), 0x0A,
               static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), {0x10, 0x02});
  return out;
}

// DeleteJobReply {error: DeleteJobError {message: text}}.
Bytes delete_error(const std::string& text) {
  EXPECT_LT(text.size(), 120u) << "one-byte lengths only";
  // Two extra bytes here, not four, because no code follows the text. "Received invalid job
  // request" has 28 characters, giving 0x12, 30, 0x0A, 28.
  Bytes out = {0x12, static_cast<std::uint8_t>(text.size() + 2), 0x0A,
               static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A version 3/4 create request: the YAML sensor data in the first source, the trigger (none, "single",
// "async" or an interval in milliseconds).
Bytes v3_body(const std::string& trigger,
              std::optional<std::string> yaml = "settings: {host: h}\nname: n\n") {
  ::zephon::CreateJobRequest request;
  // With std::nullopt the request has no source at all, which differs from a source with an
  // unusable text; the cases expect a different error for each.
  if (yaml) request.add_sources()->set_config(*yaml);
  if (trigger == "single") {
    // The mutable accessor by itself marks the trigger as present, so no value has to be set in
    // it.
    request.mutable_singleshot();
  } else if (trigger == "async") {
    request.mutable_async();
  } else if (!trigger.empty()) {
    // Any other text must be a number: std::stoull throws on a mistyped trigger name, so it can't
    // go out as a wrong request.
    request.mutable_interval()->set_milliseconds(std::stoull(trigger));
  }
  return bytes_of(request);
}

::zephon::SensorDataMessage sensor_data() {
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())["host"] = "h";
  data.set_name("n");
  return data;
}

// A version 5 create request: the trigger (none, "single", "at" or an interval in seconds).
Bytes v5_body(const std::string& trigger, std::optional<::zephon::SensorDataMessage> data = sensor_data()) {
  ::zephon::CreateJobRequestV5 request;
  // Without data the field stays unset, which is what the "no data" case needs.
  if (data) *request.mutable_data() = *data;
  if (trigger == "single") {
    request.mutable_singleshot();
  } else if (trigger == "at") {
    request.mutable_at()->add_offset(60);
  } else if (!trigger.empty()) {
    // Seconds here, milliseconds in v3_body: "45" means 45 s in this body but 45 ms in the other.
    request.mutable_interval()->set_seconds(std::stoull(trigger));
  }
  return bytes_of(request);
}

// The handler's own ERROR lines (target probe::job, no message), their error texts.
std::vector<std::string> handler_errors(const std::vector<CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The empty message is what tells these lines from the "Failed to handle ..." events, which
    // the tests look up by their message. An event without an error field is kept as "?", so it
    // still breaks the comparison.
    if (e.target == "probe::job" && e.level == Level::Error && e.message.empty())
      out.push_back(e.field("error").value_or("?"));
  }
  return out;
}

// One request and all it must cause. The lists are compared exactly, so an empty one demands that
// nothing was queued or logged; it doesn't mean "not checked".
struct JobCase {
  std::string name;
  std::string subject;  // after "probe.<id>."
  Bytes body;
  Bytes reply;
  // In the text form of describe(), in the order in which they were queued.
  std::vector<std::string> commands;
  std::vector<std::string> errors;  // the handler's ERROR lines
};

// Waits until the log holds an event with this message after mark.
bool wait_for_event(const ProbeUnderTest& probe, std::size_t mark, std::string_view message) {
  // The handlers run on other threads, so the log has to be polled. The steady clock keeps the
  // limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!with_message(probe.events_since(mark), message).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Sends each case, checks its reply bytes, the commands it queued and the handler's ERROR lines; the
// TRACE line of the delete, trigger and clear handlers comes first.
void run_cases(ProbeUnderTest& probe, const std::vector<JobCase>& cases) {
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before sending, so the events of earlier cases don't count for this one.
    const std::size_t mark = probe.mark();
    const Reply reply = probe.core().ask(probe.subject(c.subject), c.body);
    EXPECT_EQ(reply.payload, c.reply);
    // This doesn't wait: it relies on the command being queued before the reply goes out. It also
    // empties the queue, so each case starts without leftovers.
    EXPECT_EQ(probe.queued_commands(), c.commands);
    const auto events = probe.events_since(mark);
    EXPECT_EQ(handler_errors(events), c.errors);
    // The last part of the subject selects the expected TRACE text: "jobs.sensor42.delete" gives
    // "delete". Create requests match none of the three and skip the check.
    const std::string verb = c.subject.substr(c.subject.rfind('.') + 1);
    const char* trace = verb == "delete"    ? "Trying to destroy"
                        : verb == "trigger" ? "Trying to trigger"
                        : verb == "clear"   ? "Trying to delete all jobs"
                                            : nullptr;
    if (trace) {
      const auto traced = with_message(events, trace, Level::Trace);
      // Must be fatal, since the next lines read the first element. It leaves run_cases, so the
      // remaining cases of the list aren't run.
      ASSERT_EQ(traced.size(), 1u);
      EXPECT_EQ(traced[0].target, "probe::job");
      EXPECT_TRUE(traced[0].field("request")) << "the received message in its debug form";
    }
  }
}

// Delete, trigger and clear read no session protocol version.
std::vector<JobCase> delete_trigger_clear_cases(const ProbeUnderTest& probe) {
  // The error texts quote the whole subject, which contains the random id of this probe, so the
  // cases can't be a constant table.
  const auto full = [&](const char* rest) { return probe.subject(rest); };
  const std::string bad_id = "The requested job ID could not be parsed: ";
  const std::string invalid = "Received invalid job request";
  // The three verbs report failures differently: delete puts the text in its reply and logs no
  // ERROR line, trigger logs it and replies without text, clear does both. An empty body is valid,
  // since a protobuf message may have no fields set. The sign belongs to the id: "meta-7" is job
  // -7.
  return {
      {"delete", "jobs.sensor42.delete", {}, kOk, {"Delete 42"}, {}},
      {"delete of a meta job with an unknown field",
       "jobs.meta-7.delete",
       kUnknownField,
       kOk,
       {"Delete -7"},
       {}},
      {"delete, body does not decode", "jobs.sensor42.delete", kGarbage, delete_error(invalid), {}, {}},
      {"delete, job id does not parse",
       "jobs.job1.delete",
       {},
       delete_error(bad_id + full("jobs.job1.delete")),
       {},
       {}},
      {"trigger", "jobs.check3.trigger", {}, kOk, {"Trigger 3"}, {}},
      {"trigger, body does not decode", "jobs.sensor3.trigger", kGarbage, kTriggerError, {}, {invalid}},
      {"trigger, job id does not parse",
       "jobs.sensor.trigger",
       {},
       kTriggerError,
       {},
       {bad_id + full("jobs.sensor.trigger")}},
      {"clear", "control.clear", {}, kOk, {"ClearAll"}, {}},
      {"clear with an unknown field", "control.clear", kUnknownField, kOk, {"ClearAll"}, {}},
      {"clear, body does not decode", "control.clear", kGarbage, delete_error(invalid), {}, {invalid}},
  };
}

std::vector<JobCase> create_cases(const ProbeUnderTest& probe, std::uint32_t version) {
  const std::string bad_id =
      "The requested job ID could not be parsed: " + probe.subject("jobs.sensorX.create");
  const std::string invalid = "Received invalid job request";
  // A refused create request shows the same text in its reply and in the ERROR line, and queues no
  // command.
  const auto failing = [](std::string name, std::string subject, Bytes body, const std::string& text) {
    return JobCase{std::move(name), std::move(subject), std::move(body), create_error(text), {}, {text}};
  };
  // Versions 3 and 4 share one body format and one set of expectations.
  if (version < 5) {
    // Intervals come in milliseconds and are expected in whole seconds: 60000 becomes 60s, while
    // 999 is expected as Unscheduled, just like a single shot. Meta jobs need no trigger, but the
    // same body for a sensor job is refused with "Missing trigger".
    return {
        {"periodic sensor job", "jobs.sensor12.create", v3_body("60000"), kOk, {"Periodic 60s 12"}, {}},
        {"single shot", "jobs.sensor-7.create", v3_body("single"), kOk, {"Unscheduled -7"}, {}},
        {"async", "jobs.sensor8.create", v3_body("async"), kOk, {"Unscheduled 8"}, {}},
        {"interval below a second", "jobs.sensor9.create", v3_body("999"), kOk, {"Unscheduled 9"}, {}},
        {"meta job without trigger", "jobs.meta5.create", v3_body(""), kOk, {"MetaScan 5"}, {}},
        {"check job", "jobs.check6.create", v3_body("1000"), kOk, {"Check 6"}, {}},
        failing("no trigger", "jobs.sensor12.create", v3_body(""), "Missing trigger"),
        failing("no source", "jobs.sensor12.create", v3_body("1000", std::nullopt), invalid),
        failing("body does not decode", "jobs.sensor12.create", kGarbage, invalid),
        failing("sensor data is no mapping", "jobs.sensor12.create", v3_body("1000", "[1, 2]"),
                "Invalid sensor data message"),
        failing("job id does not parse", "jobs.sensorX.create", v3_body("1000"), bad_id),
    };
  }
  // Intervals are in seconds here, and 0 gives an Unscheduled job. A time of day is refused for a
  // sensor job but accepted for a check job.
  return {
      {"periodic sensor job", "jobs.sensor12.create", v5_body("45"), kOk, {"Periodic 45s 12"}, {}},
      {"interval 0", "jobs.sensor13.create", v5_body("0"), kOk, {"Unscheduled 13"}, {}},
      {"single shot", "jobs.sensor-7.create", v5_body("single"), kOk, {"Unscheduled -7"}, {}},
      {"meta job without trigger", "jobs.meta5.create", v5_body(""), kOk, {"MetaScan 5"}, {}},
      {"check job with a time of day", "jobs.check6.create", v5_body("at"), kOk, {"Check 6"}, {}},
      failing("time of day", "jobs.sensor12.create", v5_body("at"),
              "Invalid trigger (only interval supported)"),
      failing("no trigger", "jobs.sensor12.create", v5_body(""), "Missing trigger"),
      failing("no data", "jobs.sensor12.create", v5_body("45", std::nullopt), invalid),
      failing("body does not decode", "jobs.sensor12.create", kGarbage, invalid),
      failing("job id does not parse", "jobs.sensorX.create", v5_body("45"), bad_id),
  };
}

TEST(ProbeJobRequests, EveryFormUnderEverySessionProtocolVersionGetsItsReplyAndCommand) {
  NatsServer server;
  ProbeUnderTest probe(server);
  {
    SCOPED_TRACE("before any negotiation");
    run_cases(probe, delete_trigger_clear_cases(probe));
  }
  // One probe goes through all versions, so this also shows that a later info request replaces the
  // version agreed before.
  for (std::uint32_t version : {3u, 4u, 5u}) {
    SCOPED_TRACE("session protocol version " + std::to_string(version));
    probe.core().ask(probe.subject("info"), info_body(version));
    // The info request queues a command of its own. Reading it here keeps it out of the first
    // case's command list.
    ASSERT_EQ(probe.queued_commands().size(), 1u) << "the capabilities";
    run_cases(probe, create_cases(probe, version));
    run_cases(probe, delete_trigger_clear_cases(probe));
  }
  // The task must have ended before the log is searched, so that no handler can still add a line.
  // The search from 0 includes the undecodable clear requests that ProbeUnderTest sends while
  // starting.
  ASSERT_TRUE(probe.stop());
  // Answered with an error reply, a request ends in success.
  for (const char* failure :
       {"Failed to handle create job request", "Failed to handle delete job request",
        "Failed to handle trigger request", "Failed to handle delete all jobs message"}) {
    EXPECT_TRUE(with_message(probe.events_since(0), failure).empty()) << failure;
  }
}

TEST(ProbeJobRequests, CreatedJobsCarryTheirSettingsDecrypted) {
  NatsServer server;
  ProbeUnderTest probe(server);
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "c" of "cret" would become part of \xA4.
  const std::string hybrid = enc::hybrid_text(probe.public_key(),
                                              "hybrid s\xC3\xA4"
                                              "cret");
  const std::string rsa_only = enc::rsa_only_text(probe.public_key(), "rsa secret");
  // One version for each body format: YAML text in 3, protobuf fields in 5.
  for (std::uint32_t version : {3u, 5u}) {
    SCOPED_TRACE("session protocol version " + std::to_string(version));
    probe.core().ask(probe.subject("info"), info_body(version));
    // Takes the command caused by the info request, so that the next one read is the created job.
    ASSERT_TRUE(probe.next_command());
    Bytes body;
    if (version == 3) {
      // 2000 ms here and 2 s in the other branch describe the same job, so the checks below hold
      // for both.
      body = v3_body(
          "2000", "settings: {host: h}\nname: n\npasswords: {a: '" + hybrid + "', b: '" + rsa_only + "'}\n");
    } else {
      auto data = sensor_data();
      (*data.mutable_passwords())["a"] = hybrid;
      (*data.mutable_passwords())["b"] = rsa_only;
      body = v5_body("2", data);
    }
    EXPECT_EQ(probe.core().ask(probe.subject("jobs.sensor4.create"), body).payload, kOk);
    const auto command = probe.next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(describe(*command), "Periodic 2s 4");
    const momo::SensorSettings* settings = settings_of(*command);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->data().passwords().at("a"),
              "hybrid s\xC3\xA4"
              "cret");
    EXPECT_EQ(settings->data().passwords().at("b"), "rsa secret");
    EXPECT_EQ(settings->host(), "h");
  }
  // Neither the secrets nor their encrypted forms reach the log, at any level.
  for (const auto& event : probe.events_since(0)) {
    for (const std::string& secret : {std::string("rsa secret"),
                                      std::string("hybrid s\xC3\xA4"
                                                  "cret"),
                                      hybrid, rsa_only}) {
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
}

TEST(ProbeJobRequests, RequestsThatGetNoReplyLeaveTheSchedulerUntouched) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  // Set after the probe has started, so its start-up clear requests stay out of the exact TRACE
  // counts at the end.
  const std::size_t mark = probe.mark();

  // Before any negotiation a create request gets no reply, whatever its body.
  const int early = core.send(probe.subject("jobs.sensor1.create"), v5_body("45"));
  // The order of replies is only dependable within one subject, and the request below uses
  // another. Waiting for this event makes sure the create handler is done first.
  ASSERT_TRUE(wait_for_event(probe, mark, "Failed to handle create job request"));
  // Served after the create handler had finished: a reply to it would have come first.
  EXPECT_FALSE(core.answered_before(early, core.send(probe.subject("info.modules"), {})));

  core.ask(probe.subject("info"), info_body(5));
  // Empties the queue, so the check for no commands further down sees just what the job requests
  // cause.
  ASSERT_EQ(probe.queued_commands().size(), 1u);

  // Without reply subject nothing reaches the scheduler, even with a valid body; the next request on the
  // same subject is answered.
  core.send_without_reply(probe.subject("jobs.sensor2.create"), v5_body("45"));
  // The garbage body is refused with a reply and makes no command. It proves that the handler
  // survived the message before it without disturbing the command check.
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor3.create"), kGarbage).payload,
            create_error("Received invalid job request"));
  core.send_without_reply(probe.subject("jobs.sensor2.delete"));
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor3.delete"), kGarbage).payload,
            delete_error("Received invalid job request"));
  core.send_without_reply(probe.subject("jobs.sensor2.trigger"));
  EXPECT_EQ(core.ask(probe.subject("jobs.sensor3.trigger"), kGarbage).payload, kTriggerError);
  core.send_without_reply(probe.subject("control.clear"));
  EXPECT_EQ(core.ask(probe.subject("control.clear"), kGarbage).payload,
            delete_error("Received invalid job request"));
  // By now a later request on each of the four subjects has been answered, so the ones without
  // reply subject have been dealt with.
  EXPECT_TRUE(probe.queued_commands().empty());
  ASSERT_TRUE(probe.stop());

  const auto events = probe.events_since(mark);
  const std::string missing = "Missing reply subject: ";
  // The first entry is the create request sent before negotiation. The garbage requests don't
  // appear, since an error reply counts as success.
  EXPECT_EQ(errors_of(events, "Failed to handle create job request", Level::Error),
            (std::vector<std::string>{"No protocol set", missing + probe.subject("jobs.sensor2.create")}));
  EXPECT_EQ(errors_of(events, "Failed to handle delete job request", Level::Error),
            std::vector<std::string>{missing + probe.subject("jobs.sensor2.delete")});
  EXPECT_EQ(errors_of(events, "Failed to handle trigger request", Level::Error),
            std::vector<std::string>{missing + probe.subject("jobs.sensor2.trigger")});
  EXPECT_EQ(errors_of(events, "Failed to handle delete all jobs message", Level::Error),
            std::vector<std::string>{missing + probe.subject("control.clear")});
  // The TRACE line is written before the reply subject is looked at: also for the requests without one.
  EXPECT_EQ(with_message(events, "Trying to destroy", Level::Trace).size(), 2u);
  EXPECT_EQ(with_message(events, "Trying to trigger", Level::Trace).size(), 2u);
  EXPECT_EQ(with_message(events, "Trying to delete all jobs", Level::Trace).size(), 2u);
}

TEST(ProbeJobRequests, WhenTheSchedulerHasGoneRequestsThatWouldReachItGetNoReply) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  // Destroys the receiving end, so the probe's sends fail. From here on next_command and
  // queued_commands must not be called, because they use that receiver.
  probe.close_commands();
  const std::size_t mark = probe.mark();

  // The version is stored although its capabilities cannot be sent.
  const int info = core.send(probe.subject("info"), info_body(5));
  // Version 1 is refused, and the refusal is answered without the scheduler. That reply shows that
  // the first info request was passed over, not just slow.
  EXPECT_FALSE(core.answered_before(info, core.send(probe.subject("info"), info_body(1))));
  // A valid version 5 body, so the closed channel is what stops it. Had the version not been
  // stored, the log would say "No protocol set" instead.
  const int create = core.send(probe.subject("jobs.sensor1.create"), v5_body("45"));
  // A request that fails in its builder never needs the scheduler and is still answered.
  EXPECT_FALSE(core.answered_before(create, core.send(probe.subject("jobs.sensor1.create"), v5_body(""))));
  const int del = core.send(probe.subject("jobs.sensor1.delete"), {});
  // The same pairing as for create: the valid delete needs the scheduler and stays unanswered, the
  // undecodable one is refused before that.
  EXPECT_FALSE(core.answered_before(del, core.send(probe.subject("jobs.sensor1.delete"), kGarbage)));
  ASSERT_TRUE(probe.stop());

  const auto events = probe.events_since(mark);
  // Info failures are logged as warnings, and the version 1 request is listed although it got a
  // reply, unlike refused job requests.
  EXPECT_EQ(errors_of(events, "Failed to handle probe info request", Level::Warn),
            (std::vector<std::string>{"Scheduler has shut down", "Unsupported session protocol version 1"}));
  // Exactly one entry: the create request without trigger was answered, so it leaves no such
  // event.
  EXPECT_EQ(errors_of(events, "Failed to handle create job request", Level::Error),
            std::vector<std::string>{"Scheduler has shut down"});
  EXPECT_EQ(errors_of(events, "Failed to handle delete job request", Level::Error),
            std::vector<std::string>{"Scheduler has shut down"});
  EXPECT_TRUE(probe.log().contains("Setting session protocol version to 5", Level::Info));
}

}  // namespace
}  // namespace korva::testing
