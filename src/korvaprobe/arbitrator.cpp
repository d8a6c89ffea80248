/*
 * Takes module results, decoded or still as views of plain bytes, and queues them for one of two
 * publishers. Each arbitrate call checks the protocol first, then picks a route overload by the
 * result's kind, which logs the route, settles the time of a sensor result and sends. Check
 * results first try a shorter way that skips spans and events; a cached trace decision, shared by
 * all threads, says whether they may. A refused send ends in an ERROR line and still counts as
 * success for the caller.
 */
#include "korvaprobe/arbitrator.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <variant>

#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"

namespace korva::korvaprobe {
namespace {

// renew_tracing asks the log filter about this same target, so an event or span moved to another
// target would escape the cached decision.
constexpr const char* kTarget = "korvaprobe::arbitrator";

using ::momo::MomoMessage;
using ::zephon::JobDataMessage;

// Floor rounds towards the past also before 1970: half a millisecond before the epoch gives -1,
// where a plain cast would give 0.
std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

ResultTime now_time() {
  // One clock reading serves both the number and the text, so the two name the same moment.
  const auto now = std::chrono::system_clock::now();
  return {unix_millis(now), protobuf_messages::result_time_chars(now)};
}

// The span entered when it is recorded: one that no filter admits costs no calls on the result path.
std::optional<qel_logger::SpanGuard> enter(const qel_logger::Span& span) {
  // Callers declare the span before this guard, so the guard is destroyed first and never outlives
  // its span.
  std::optional<qel_logger::SpanGuard> guard;
  if (span) guard.emplace(span.enter());
  return guard;
}

void trace_route(const char* id_name, std::int32_t id, const char* kind) {
  KORVA_TRACE(kTarget, "", {id_name, id}, {"kind", kind});
}

// A plain fast-lane result written straight into the queue.
template <class View>
void send_in_place(std::int32_t job_id, const View& result, FastlaneSender& sender) {
  auto span = KORVA_TRACE_SPAN(kTarget, "send_packed", {"job_id", job_id});
  auto entered = enter(span);
  // The size is computed before the writer runs, so payload_size and write_payload must agree for
  // the same view.
  auto sent = sender.try_send(job_id, callback::payload_size(result),
                              [&result](std::uint8_t* out) { callback::write_payload(result, out); });
  if (!sent) detail::log_refusal(sent.error());
}

// Moves the kind's message into its JobDataMessage field without copying it.
void route(const Arbitrator& a, MomoMessage& message) {
  JobDataMessage data;
  std::int32_t job_id = 0;
  bool fast_lane = false;
  switch (message.kind_case()) {
    case MomoMessage::kMetaProgress:
      // The id is read before the release in each case: afterwards the field is unset, and the
      // accessor would return the default message instead of this one.
      job_id = message.metaprogress().sensor_id();
      trace_route("meta_id", job_id, "MetaProgress");
      data.set_allocated_meta_progress(message.release_metaprogress());
      fast_lane = true;
      break;
    case MomoMessage::kSensorResult:
      job_id = message.sensorresult().sensor_id();
      trace_route("sensor_id", job_id, "SensorResult");
      // Must come before the release, because the rule may also replace the timestamp inside the
      // message.
      data.set_time(apply_timestamp_rule(*message.mutable_sensorresult()));
      data.set_allocated_sensor_result(message.release_sensorresult());
      break;
    case MomoMessage::kPersistentData:
      job_id = message.persistentdata().sensor_id();
      trace_route("sensor_id", job_id, "PersistentData");
      data.set_allocated_persistent_data(message.release_persistentdata());
      break;
    case MomoMessage::kNewChannel:
      job_id = message.newchannel().sensor_id();
      trace_route("sensor_id", job_id, "NewChannel");
      // The target field is a list, so the single channel becomes its one new element, which takes
      // ownership of it.
      data.mutable_new_channels()->mutable_channels()->AddAllocated(message.release_newchannel());
      break;
    case MomoMessage::kMetaResult:
      job_id = message.metaresult().sensor_id();
      trace_route("meta_id", job_id, "MetaResult");
      data.set_allocated_meta_result(message.release_metaresult());
      fast_lane = true;
      break;
    case MomoMessage::kCheckResult:
      job_id = message.checkresult().check_id();
      trace_route("check_id", job_id, "CheckResult");
      data.set_allocated_check_result(message.release_checkresult());
      fast_lane = true;
      break;
    // Logs and module information are reported and dropped; arbitrate still returns success for
    // them.
    case MomoMessage::kLog:
      KORVA_ERROR(kTarget, "unexpected log " + protobuf_messages::debug_string(message.log()));
      return;
    case MomoMessage::kModuleInformation:
      KORVA_ERROR(kTarget, "Unexpected MIM");
      return;
    case MomoMessage::KIND_NOT_SET:
      return;
  }
  // The sender's type selects the send_packed overload, hence two calls rather than one chosen
  // sender.
  if (fast_lane) {
    send_packed(job_id, data, a.fastlane_sender);
  } else {
    send_packed(job_id, data, a.job_sender);
  }
}

void route(const Arbitrator& a, const callback::SensorResultView& result,
           std::optional<std::string_view> key) {
  trace_route("sensor_id", result.sensor_id, "SensorResult");
  // The view stays as it was read: the kept or replaced timestamp goes to the encoder beside it,
  // together with its text.
  const ResultTime time = result_time_of(result.timestamp);
  send_packed(result.sensor_id, callback::encode_payload(result, key, time.text.view(), time.timestamp),
              a.job_sender);
}

// The key matters to sensor results alone; the other overloads accept and ignore it so that one
// visitor can call them all alike.
void route(const Arbitrator& a, const callback::PersistentDataView& result, std::optional<std::string_view>) {
  trace_route("sensor_id", result.sensor_id, "PersistentData");
  send_packed(result.sensor_id, callback::encode_payload(result), a.job_sender);
}

void route(const Arbitrator& a, const callback::MetaProgressView& result, std::optional<std::string_view>) {
  trace_route("meta_id", result.sensor_id, "MetaProgress");
  send_in_place(result.sensor_id, result, a.fastlane_sender);
}

void route(const Arbitrator& a, const callback::CheckResultView& result, std::optional<std::string_view>) {
  trace_route("check_id", result.check_id, "CheckResult");
  send_in_place(result.check_id, result, a.fastlane_sender);
}

// Every arbitration: inside its span, the protocol checked before anything else.
template <class Route>
Result<void, ArbitrateError> within_protocol(Protocol protocol, Route&& route) {
  auto span = KORVA_TRACE_SPAN(kTarget, "arbitrate", {"protocol", debug_text(protocol)});
  auto entered = enter(span);
  // With a protocol of 5 the caller gets UnsupportedProtocol(5), and the route is not run, so
  // nothing is queued.
  if (protocol != kResultProtocol) return Err(ArbitrateError(UnsupportedProtocol{protocol.value}));
  return route();
}

}  // namespace

std::string debug_text(Protocol protocol) { return "Protocol(" + std::to_string(protocol.value) + ")"; }

std::string debug_text(const ArbitrateError& error) {
  if (const auto* unsupported = std::get_if<UnsupportedProtocol>(&error)) {
    return "UnsupportedProtocol(" + std::to_string(unsupported->protocol) + ")";
  }
  return "NoKind";
}

// constinit rules out a run-time initializer, so the cell is in its starting state before any code
// can read it.
constinit OnceCell<Arbitrator> ARBITRATOR [[gnu::visibility("hidden")]];

Arbitrator Arbitrator::create(PublisherSender job_sender, FastlaneSender fastlane_sender) {
  auto span = KORVA_TRACE_SPAN(kTarget, "new", {"protocol", debug_text(kResultProtocol)});
  auto entered = span.enter();
  return Arbitrator{std::move(job_sender), std::move(fastlane_sender), kResultProtocol};
}

// The message is taken by value because routing moves its content out.
Result<void, ArbitrateError> Arbitrator::arbitrate(MomoMessage message) const {
  return within_protocol(protocol, [&]() -> Result<void, ArbitrateError> {
    if (message.kind_case() == MomoMessage::KIND_NOT_SET) return Err(ArbitrateError(NoKind{}));
    route(*this, message);
    return {};
  });
}

Result<void, ArbitrateError> Arbitrator::arbitrate(const callback::PlainResult& result,
                                                   std::optional<std::string_view> key) const {
  return within_protocol(protocol, [&]() -> Result<void, ArbitrateError> {
    // A plain result has its kind by its type, so there is no NoKind case; a new kind without a
    // route overload does not compile.
    std::visit([&](const auto& plain) { route(*this, plain, key); }, result);
    return {};
  });
}

Result<void, ArbitrateError> Arbitrator::arbitrate(callback::CheckResultView result) const {
  // False means nothing was queued, so the full way below cannot send the result twice.
  if (queue_untraced(result)) return {};
  return arbitrate(callback::PlainResult(result), std::nullopt);
}

// The set low bit keeps this start value from ever equalling an untraced one, so no result takes
// the untraced way before renew_tracing has decided.
constinit std::atomic<std::uint32_t> detail::g_tracing [[gnu::visibility("hidden")]]{UINT32_MAX};

// For filter generation 5 the caller passes 10; this stores 10 when nothing is admitted and 11
// otherwise. Relaxed order is enough, since the single word carries both the decision and its
// generation: a decision stored late for an older filter no longer matches and is made again.
bool detail::renew_tracing(std::uint32_t untraced_now) {
  using qel_logger::Level;
  // Events and spans are asked about separately; either one admitted sends results the long way.
  const bool admitted =
      qel_logger::enabled(Level::Trace, kTarget) || qel_logger::span_enabled(Level::Trace, kTarget);
  g_tracing.store(untraced_now | (admitted ? 1u : 0u), std::memory_order_relaxed);
  return admitted;
}

void detail::log_refusal(runtime::SendError error) {
  if (error == runtime::SendError::Full) {
    KORVA_ERROR(kTarget, "Failed publishing data: channel full");
  } else {
    KORVA_ERROR(kTarget, "Failed publishing data: channel closed");
  }
}

void send_packed(std::int32_t job_id, const JobDataMessage& message, PublisherSender& sender) {
  send_packed(job_id, protobuf_messages::encode_job_data(message), sender);
}

void send_packed(std::int32_t job_id, protobuf_messages::Bytes payload, PublisherSender& sender) {
  auto span = KORVA_TRACE_SPAN(kTarget, "send_packed", {"job_id", job_id});
  auto entered = enter(span);
  auto sent = sender.try_send(PackedElement{job_id, std::move(payload)});
  if (!sent) detail::log_refusal(sent.error());
}

void send_packed(std::int32_t job_id, const JobDataMessage& message, FastlaneSender& sender) {
  auto span = KORVA_TRACE_SPAN(kTarget, "send_packed", {"job_id", job_id});
  auto entered = enter(span);
  auto sent = sender.try_send(PackedElement{job_id, protobuf_messages::encode_job_data(message)});
  if (!sent) detail::log_refusal(sent.error());
}

// A kept timestamp is in seconds but a replaced one in milliseconds, so the rule must run once per
// result. A replacement such as 1700000000000 lies within the bounds, and a second pass would keep
// it as seconds, tens of thousands of years ahead.
ResultTime result_time_of(std::int64_t timestamp) {
  if (timestamp == 0) return now_time();
  // Both bounds are themselves valid; the first value beyond either is logged and replaced.
  if (timestamp < kMinTimestampSeconds || timestamp > kMaxTimestampSeconds) {
    KORVA_ERROR(kTarget, "invalid timestamp " + std::to_string(timestamp) + ", overwrite");
    return now_time();
  }
  return {timestamp, protobuf_messages::result_time_chars(timestamp, 0)};
}

std::string apply_timestamp_rule(::momo::SensorResultMessage& result) {
  const ResultTime time = result_time_of(result.timestamp());
  result.set_timestamp(time.timestamp);
  // Copied into a string because the characters belong to the local time.
  return std::string(time.text.view());
}

}  // namespace korva::korvaprobe
