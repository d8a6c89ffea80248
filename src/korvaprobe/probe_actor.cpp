/*
 * Answers the requests that reach the probe over NATS and publishes its heartbeat, all from one
 * coroutine. create_subscriptions pairs each subject with a bounded channel; run_probe selects
 * over those channels, the timer and the stop signal and passes each message to serve. serve opens
 * a span, works out the reply headers and runs the matching Actor method, which answers from the
 * probe's data or queues a JobCommand for the scheduler and then replies. Position ties the parts
 * together: subscription order, Handler, kHandlerNames and the select branches must agree. An info
 * request has to settle the session protocol version before a create job request is accepted.
 */
#include "korvaprobe/probe_actor.h"

#include <array>
#include <utility>

#include "probe/info.h"
#include "probe/job.h"
#include "protobuf_messages/decode.h"
#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"
#include "qel_logger/span_async.h"
#include "qel_logger/trace_context.h"
#include "qel_logger/trace_headers.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "subjects/subjects.h"

namespace korva::korvaprobe {
namespace {

using probe::InfoRequestError;
using probe::JobCommand;
using probe::JobRequestError;
using Bytes = protobuf_messages::Bytes;

// Spans and per-request lines use the narrower targets; the failures that serve logs go to
// kTarget.
constexpr const char* kTarget = "probe";
constexpr const char* kInfoTarget = "probe::info";
constexpr const char* kJobTarget = "probe::job";
constexpr const char* kHeartbeatTarget = "probe::heartbeat";

// The values are indices into kHandlerNames, the subscription vector and run_probe's ended flags,
// and kHandlers is their count. A new handler therefore needs a place in each of these and a
// select branch of its own.
enum Handler : std::size_t { Info, Modules, Mim, Create, Delete, Trigger, Clear, kHandlers };

// The job flag decides three things in serve: the span's target, which Actor method runs, and
// whether a failure is logged as an error or a warning.
struct HandlerNames {
  const char* span;
  const char* failure;
  bool job;
};
// The rows follow the order of Handler, since serve looks them up by value: Create is 3, so it
// takes the fourth row.
constexpr std::array<HandlerNames, kHandlers> kHandlerNames{{
    {"on_info_request", "Failed to handle probe info request", false},
    {"on_modules_request", "Failed to handle modules request", false},
    {"on_mim_request", "Failed to handle module information request", false},
    {"on_create_job_request", "Failed to handle create job request", true},
    {"on_delete_job_request", "Failed to handle delete job request", true},
    {"on_trigger", "Failed to handle trigger request", true},
    {"on_clear_request", "Failed to handle delete all jobs message", true},
}};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Flattens the client's error to text, so that information and job handlers can each wrap it in
// their own error type.
Result<void, std::string> publish_reply(nats::Client& client, const nats::Message& message, const Bytes& body,
                                        const nats::Headers& headers) {
  auto published = client.publish(message.reply, body, headers);
  if (!published) return Err(nats::debug(published.error()));
  return {};
}

// The first failure of an information handler, or success.
using InfoResult = Result<void, InfoRequestError>;
using JobResult = Result<void, JobRequestError>;

InfoRequestError reply_failed(std::string error) {
  return InfoRequestError::of(InfoRequestError::Kind::ReplyPublication, std::move(error));
}

class Actor {
 public:
  Actor(Probe& probe, std::vector<std::uint8_t> public_key) : p_(probe), public_key_(std::move(public_key)) {}

  // The message and headers are taken by value because a coroutine keeps its parameters in its
  // frame; references could dangle across the co_await.
  asio::awaitable<InfoResult> on_info_request(nats::Message message, nats::Headers headers) {
    KORVA_TRACE(kInfoTarget, "Received info request", {"request", message_debug(message)});
    if (message.reply.empty()) {
      co_return Err(InfoRequestError::of(InfoRequestError::Kind::MissingReplySubject, message.subject));
    }
    auto requested = protobuf_messages::decode_probe_info_request(message.payload);
    // An undecodable request gets no reply; the error only goes back to serve, which logs it.
    if (!requested) co_return Err(InfoRequestError::of(InfoRequestError::Kind::InvalidProbeInfoRequest));
    // The reply depends on the configuration and the public key alone, not on the version settled
    // below.
    const Bytes reply =
        protobuf_messages::encode_probe_info_reply(probe::build_probe_info(p_.config, public_key_));
    // on_job_request refuses Create while session_protocol_version is empty, and this is the one
    // call here that is handed the optional to fill.
    auto capabilities = probe::set_session_protocol_version(p_.session_protocol_version, *requested);
    if (!capabilities) {
      // A refused version is still answered, with an empty body, and the refusal is then returned
      // for the log. If that publish fails too, the publication error is returned in its place.
      if (auto sent = publish_reply(p_.nats, message, Bytes{}, headers); !sent) {
        co_return Err(reply_failed(sent.error()));
      }
      co_return Err(capabilities.error());
    }
    // Built before the co_await: g++ 12 destroys temporaries made inside a co_await expression twice.
    JobCommand command{JobCommand::Capabilities{std::move(*capabilities)}};
    // The capabilities are queued before the reply goes out, so they precede the command of any
    // job request sent in response to that reply. If the scheduler is gone, no reply is sent.
    auto sent = co_await p_.scheduler.send(std::move(command));
    if (!sent) co_return Err(InfoRequestError::of(InfoRequestError::Kind::SchedulerShutDown));
    if (auto published = publish_reply(p_.nats, message, reply, headers); !published) {
      co_return Err(reply_failed(published.error()));
    }
    co_return InfoResult{};
  }

  asio::awaitable<InfoResult> on_modules_request(nats::Message message, nats::Headers headers) {
    KORVA_TRACE(kInfoTarget, "Received modules request", {"request", message_debug(message)});
    if (message.reply.empty()) {
      co_return Err(InfoRequestError::of(InfoRequestError::Kind::MissingReplySubject, message.subject));
    }
    ::zephon::ModulesReply reply;
    // Should a key occur twice, the later revision replaces the earlier one.
    for (auto& [key, revision] : probe::collect_module_names(p_.catalog))
      (*reply.mutable_modules())[key] = revision;
    if (auto published =
            publish_reply(p_.nats, message, protobuf_messages::encode_modules_reply(reply), headers);
        !published) {
      co_return Err(reply_failed(published.error()));
    }
    co_return InfoResult{};
  }

  asio::awaitable<InfoResult> on_mim_request(nats::Message message, nats::Headers headers) {
    KORVA_TRACE(kInfoTarget, "Received mim request", {"request", message_debug(message)});
    if (message.reply.empty()) {
      co_return Err(InfoRequestError::of(InfoRequestError::Kind::MissingReplySubject, message.subject));
    }
    // The lookup works from the subject alone, which a wildcard subscription delivers; the payload
    // is not read. A failed lookup is returned without a reply.
    auto mim = probe::find_mim(p_.catalog, message.subject);
    if (!mim) co_return Err(mim.error());
    ::zephon::ModuleInformationReply reply;
    *reply.mutable_mim() = std::move(*mim);
    if (auto published =
            publish_reply(p_.nats, message, protobuf_messages::encode_module_information(reply), headers);
        !published) {
      co_return Err(reply_failed(published.error()));
    }
    co_return InfoResult{};
  }

  // The four job handlers share their steps; they differ in the builder, the reply and the logging.
  asio::awaitable<JobResult> on_job_request(Handler handler, nats::Message message, nats::Headers headers) {
    // This check comes first because build dereferences the version for Create. The requester gets
    // no reply, and a Create that also lacks a reply subject is reported as NoProtocol.
    if (handler == Create && !p_.session_protocol_version) {
      co_return Err(JobRequestError::of(JobRequestError::Kind::NoProtocol));
    }
    // Create has no request line of this kind; its subject is still recorded in the span that
    // serve opens.
    if (handler == Delete) KORVA_TRACE(kJobTarget, "Trying to destroy", {"request", message_debug(message)});
    if (handler == Trigger) KORVA_TRACE(kJobTarget, "Trying to trigger", {"request", message_debug(message)});
    if (handler == Clear)
      KORVA_TRACE(kJobTarget, "Trying to delete all jobs", {"request", message_debug(message)});
    // Checked before the command is built, so a job request that cannot be answered never reaches
    // the scheduler.
    if (message.reply.empty()) {
      co_return Err(
          JobRequestError::with_detail(JobRequestError::Kind::MissingReplySubject, message.subject));
    }
    const probe::JobRequestMessage request{message.subject, message.payload};
    Result<JobCommand, JobRequestError> command = build(handler, request);
    Bytes reply;
    // A rejected request counts as handled: the requester gets an error reply and the method
    // returns success, so serve logs nothing for it.
    if (!command) {
      const std::string text = command.error().to_string();
      // For Trigger this line is where the reason is kept, as its error reply carries only a code.
      if (handler != Delete) KORVA_ERROR(kJobTarget, "", {"error", text});
      reply = error_reply(handler, text);
    } else {
      // An ok reply means that the command was handed to the scheduler's channel, not that the job
      // was carried out.
      auto sent = co_await p_.scheduler.send(std::move(*command));
      if (!sent) co_return Err(JobRequestError::of(JobRequestError::Kind::SchedulerShutDown));
      reply = success_reply(handler);
    }
    if (auto published = publish_reply(p_.nats, message, reply, headers); !published) {
      co_return Err(JobRequestError::with_detail(JobRequestError::Kind::ReplyPublication, published.error()));
    }
    co_return JobResult{};
  }

 private:
  // Only translates the request; sending the command is left to on_job_request.
  Result<JobCommand, JobRequestError> build(Handler handler, const probe::JobRequestMessage& request) const {
    switch (handler) {
      case Create:
        // Version 4 takes the first builder, 5 and above the second. The dereference relies on
        // on_job_request having turned away a Create without a version.
        return *p_.session_protocol_version < 5 ? probe::create_command_from_request(p_.key_pair, request)
                                                : probe::create_command_from_request_v5(p_.key_pair, request);
      case Delete:
        return probe::delete_command_from_request(request);
      case Trigger:
        return probe::trigger_command_from_request(request);
      // Stands for Clear. An information handler passed in by mistake would also end up here and
      // produce a clear command.
      default:
        return probe::clear_command_from_request(request);
    }
  }

  static Bytes success_reply(Handler handler) {
    if (handler == Create) {
      ::zephon::CreateJobReply reply;
      // Calling the accessor is what marks the empty ok field as present; without it the reply
      // would carry neither ok nor error.
      reply.mutable_ok();
      return protobuf_messages::encode_create_job_reply(reply);
    }
    if (handler == Trigger) {
      ::zephon::TriggerJobReply reply;
      reply.mutable_ok();
      return protobuf_messages::encode_trigger_job_reply(reply);
    }
    ::zephon::DeleteJobReply reply;
    reply.mutable_ok();
    return protobuf_messages::encode_delete_job_reply(reply);
  }

  // The shape differs by handler: Create gets text and a code, Trigger a code without text, Delete
  // and Clear text without a code.
  static Bytes error_reply(Handler handler, const std::string& text) {
    if (handler == Create) {
      ::zephon::CreateJobReply reply;
      reply.mutable_error()->set_message(text);
      reply.mutable_error()->set_code(2);
      return protobuf_messages::encode_create_job_reply(reply);
    }
    if (handler == Trigger) {
      ::zephon::TriggerJobReply reply;
      // Zero is a number's default value, so it is mutable_error() that marks this reply as a
      // failure.
      reply.mutable_error()->set_code(0);
      return protobuf_messages::encode_trigger_job_reply(reply);
    }
    ::zephon::DeleteJobReply reply;
    reply.mutable_error()->set_message(text);
    return protobuf_messages::encode_delete_job_reply(reply);
  }

  // Refers to the Probe in run_probe's frame, which must outlive the actor. Messages are served
  // one at a time, so handlers use it without a lock.
  Probe& p_;
  std::vector<std::uint8_t> public_key_;
};

// Serves one message of subscription `handler` inside its span and logs a failure.
asio::awaitable<void> serve(Actor& actor, Handler handler, nats::Message message) {
  const HandlerNames& names = kHandlerNames[handler];
  qel_logger::Span span =
      KORVA_TRACE_SPAN(names.job ? kJobTarget : kInfoTarget, names.span, {"subject", message.subject});
  // Must run before the message is moved into a handler, and before in_span so that the parent is
  // set in time.
  nats::Headers headers = set_parent_from_nats_headers(message, span);
  // Holds the error as text because the two handler families return different error types.
  std::optional<std::string> failure;
  if (names.job) {
    // The call only creates the coroutine; its body starts when it is awaited through in_span.
    auto operation = actor.on_job_request(handler, std::move(message), std::move(headers));
    auto done = co_await qel_logger::in_span(span, std::move(operation));
    if (!done) failure = done.error().to_string();
  } else {
    // Only the chosen branch is evaluated, so the message and headers are moved once.
    auto operation = handler == Info      ? actor.on_info_request(std::move(message), std::move(headers))
                     : handler == Modules ? actor.on_modules_request(std::move(message), std::move(headers))
                                          : actor.on_mim_request(std::move(message), std::move(headers));
    InfoResult done = co_await qel_logger::in_span(span, std::move(operation));
    if (!done) failure = done.error().to_string();
  }
  if (!failure) co_return;
  if (names.job) {
    KORVA_ERROR(kTarget, names.failure, {"error", *failure});
  } else {
    KORVA_WARN(kTarget, names.failure, {"error", *failure});
  }
}

// The heartbeat: its message is encoded once; a tick while not connected is skipped.
class Heartbeat {
 public:
  Heartbeat(const probe::Config& config, const Uuid& heartbeat_id)
      : interval_(config.heartbeat_interval.to_chrono()), subject_(subjects::heartbeat_subject(config.id)) {
    ::zephon::Heartbeat message;
    // The body carries the id given to run_probe, while the subject is built from config.id; the
    // two need not be equal.
    message.set_probe_id(heartbeat_id.hyphenated());
    message.set_lowest_protocol_version(probe::kLowestProtocolVersion);
    message.set_highest_protocol_version(probe::kHighestProtocolVersion);
    encoded_ = protobuf_messages::encode_heartbeat(message);
  }

  // Returned by reference so that each round of the select waits on the same timer.
  runtime::Interval& timer() { return interval_; }

  // Neither a skipped beat nor a failed publish ends the loop; the next tick tries again.
  void beat(nats::Client& client) {
    KORVA_TRACE(kHeartbeatTarget, "heartbeat publication");
    if (client.connection_state() != nats::ConnectionState::Connected) {
      KORVA_TRACE(kHeartbeatTarget, "Skipping heartbeat publication");
      return;
    }
    if (auto published = client.publish(subject_, encoded_, qel_logger::trace_headers()); !published) {
      KORVA_ERROR(kHeartbeatTarget, "Publish heartbeat to NATS failed",
                  {"error", nats::debug(published.error())});
    }
  }

 private:
  runtime::Interval interval_;
  std::string subject_;
  Bytes encoded_;
};

}  // namespace

std::string ProbeStartError::text() const {
  switch (kind) {
    case Kind::InformationSubscription:
      return "Could not subscribe to information request subjects (" + inner + ")";
    case Kind::JobSubcription:
      return "Could not subscribe to job request subjects (" + inner + ")";
    case Kind::Cryptography:
      return "Could not set up cryptography";
  }
  // The switch has no default, which lets a compiler warn about an unhandled Kind; this line
  // covers a value outside the enumeration.
  return {};
}

std::string ProbeStartError::debug() const {
  switch (kind) {
    case Kind::InformationSubscription:
      return "InformationSubscription(" + inner + ")";
    case Kind::JobSubcription:
      return "JobSubcription(" + inner + ")";
    case Kind::Cryptography:
      return "Cryptography";
  }
  return {};
}

Result<ProbeSubscriptions, ProbeStartError> create_subscriptions(const nats::Client& client,
                                                                 const Uuid& probe_id) {
  ProbeSubscriptions made;
  // Appends to made, so the order of the calls becomes the index by which run_probe finds each
  // subscription. The kind tells the caller which group failed.
  auto subscribe = [&](std::string subject, ProbeStartError::Kind kind) -> Result<void, ProbeStartError> {
    // The sending end goes to the client, and the receiving end is stored beside the subscription
    // that feeds it.
    auto [tx, rx] = runtime::make_channel<nats::Message>(kRequestQueueCapacity);
    auto subscription = client.subscribe(std::move(subject), std::move(tx));
    if (!subscription) return Err(ProbeStartError{kind, nats::display(subscription.error())});
    made.subscriptions.push_back({std::move(*subscription), std::move(rx)});
    return {};
  };
  KORVA_TRACE("probe::subscription", "Creating info-related subscriptions");
  // These take indices 0 to 2. Elements of an initializer list are const, so the loop copies each
  // subject in order to move it on.
  for (std::string subject : {subjects::info_subject(probe_id), subjects::modules_subject(probe_id),
                              subjects::mim_subject_wildcard(probe_id)}) {
    if (auto r = subscribe(std::move(subject), ProbeStartError::Kind::InformationSubscription); !r)
      return Err(r.error());
  }
  KORVA_TRACE("probe::subscription", "Creating job-related subscriptions");
  // These take indices 3 to 6, in the order create, delete, trigger, clear.
  for (std::string subject :
       {subjects::create_job_subject_wildcard(probe_id), subjects::delete_job_subject_wildcard(probe_id),
        subjects::trigger_job_subject_wildcard(probe_id), subjects::clear_subject(probe_id)}) {
    if (auto r = subscribe(std::move(subject), ProbeStartError::Kind::JobSubcription); !r)
      return Err(r.error());
  }
  return made;
}

nats::Headers set_parent_from_nats_headers(const nats::Message& message, qel_logger::Span& span) {
  const std::string* traceparent = nullptr;
  const std::string* tracestate = nullptr;
  for (const auto& [name, value] : message.headers) {
    // The match is case-sensitive, and of repeated headers the first one counts.
    if (name == "traceparent" && !traceparent) traceparent = &value;
    if (name == "tracestate" && !tracestate) tracestate = &value;
  }
  if (!traceparent) {
    KORVA_TRACE(kTarget, "Could not extract tracing context from NATS message.",
                {"error", std::string("Missing 'traceparent' header in NATS message")});
  } else if (auto parent = qel_logger::parse_traceparent(*traceparent, tracestate ? *tracestate : "")) {
    // Reached only when the header parses; a malformed one leaves the span's parent as it was,
    // without a log line.
    span.set_parent(*parent);
  }
  // Comes after set_parent so that the reply's headers reflect the caller's trace. Headers are
  // returned even when the message had no context.
  return qel_logger::trace_headers(span);
}

// A message on subject a with three payload bytes, no reply subject and no headers gives: Message
// { subject: "a", reply: None, payload: <3 bytes>, headers: None, length: 3 }.
std::string message_debug(const nats::Message& message) {
  std::string out = "Message { subject: " + in_quotes(message.subject) + ", reply: " +
                    (message.reply.empty() ? std::string("None") : "Some(" + in_quotes(message.reply) + ")") +
                    ", payload: <" + std::to_string(message.payload.size()) + " bytes>, headers: ";
  if (message.headers.empty()) {
    out += "None";
  } else {
    out += "Some({";
    for (std::size_t i = 0; i < message.headers.size(); ++i) {
      if (i) out += ", ";
      out += in_quotes(message.headers[i].first) + ": " + in_quotes(message.headers[i].second);
    }
    out += "})";
  }
  return out + ", length: " + std::to_string(message.payload.size()) + " }";
}

// Takes the probe by value, so the coroutine's frame owns the connection, subscriptions and
// scheduler channel until the task ends. The subscriptions must hold all seven entries, as they
// are indexed without a size check.
asio::awaitable<Result<void, ProbeStartError>> run_probe(Probe probe, runtime::CancellationToken shutdown,
                                                         Uuid heartbeat_id) {
  KORVA_TRACE(kTarget, "setting up heartbeat service");
  Heartbeat heartbeat(probe.config, heartbeat_id);
  Actor actor(probe, probe.key_pair.public_key_der());
  auto& subs = probe.subscriptions.subscriptions;
  std::array<bool, kHandlers> ended{};
  // Switches a finished subscription's branch off; a closed channel would otherwise be ready in
  // every round and keep the loop spinning.
  auto rx = [&](std::size_t k) { return runtime::when(!ended[k], subs[k].messages.on_recv()); };
  for (;;) {
    // Branch 0 is the stop signal, 1 the timer, and handler k sits at k + 2: Create is 3, so its
    // message arrives as std::get<5>.
    auto event = co_await runtime::select(shutdown.on_cancelled(), heartbeat.timer().on_tick(), rx(0), rx(1),
                                          rx(2), rx(3), rx(4), rx(5), rx(6));
    std::optional<nats::Message> message;
    std::size_t k = 0;
    switch (event.index()) {
      case 0:
        KORVA_INFO(kTarget, "Probe stop requested");
        // A break would leave only the switch, not the loop.
        goto stopped;
      case 1:
        heartbeat.beat(probe.nats);
        continue;
      case 2:
        // std::get needs an index known at compile time, so each branch is spelled out.
        k = 0;
        message = std::move(std::get<2>(event));
        break;
      case 3:
        k = 1;
        message = std::move(std::get<3>(event));
        break;
      case 4:
        k = 2;
        message = std::move(std::get<4>(event));
        break;
      case 5:
        k = 3;
        message = std::move(std::get<5>(event));
        break;
      case 6:
        k = 4;
        message = std::move(std::get<6>(event));
        break;
      case 7:
        k = 5;
        message = std::move(std::get<7>(event));
        break;
      // Stands for index 8, the clear subscription.
      default:
        k = 6;
        message = std::move(std::get<8>(event));
        break;
    }
    // A subscription whose stream ended is no longer served; the others are.
    if (!message) {
      // Stop signal and heartbeat keep working even when every subscription has ended.
      ended[k] = true;
      continue;
    }
    // The handler runs to its end before the next select, so a stop request or a due heartbeat
    // waits for it. The cast holds only while the subscription order matches Handler.
    co_await serve(actor, static_cast<Handler>(k), std::move(*message));
  }
// The loop's one exit, so the task reports success and never a ProbeStartError.
stopped:
  KORVA_INFO(kTarget, "Probe shutdown");
  co_return Result<void, ProbeStartError>{};
}

}  // namespace korva::korvaprobe
