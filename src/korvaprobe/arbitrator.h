#pragma once

// Where a module result goes. The Arbitrator holds the sending ends of the two publisher channels and, for
// each result, builds one JobDataMessage, encodes it once and queues it with its job id as a PackedElement:
//
//   sensor result, persistent data, new channel    -> job data channel
//   meta-scan progress, meta-scan result, check    -> fast-lane channel (job id: check_id for a check,
//                                                     sensor_id for the others)
//
// The job data channel is a runtime channel of elements (the momo source sends its error results on it too);
// the fast lane is the queue of encoded entries, into which the plain fast-lane kinds are written in place.
// It runs on the calling module's thread and never waits: a full or closed channel drops the element with an
// ERROR line. One Arbitrator exists per process, in the once-set cell ARBITRATOR.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "korvaprobe/callback/plain_result.h"
#include "korvaprobe/once_cell.h"
#include "momo.pb.h"
#include "protobuf_messages/packed_element.h"
#include "protobuf_messages/result_time.h"
#include "publisher/element_queue.h"
#include "qel_logger/event.h"
#include "runtime/channel.h"
#include "zephon.pb.h"

namespace korva::korvaprobe {

using protobuf_messages::PackedElement;
using PublisherSender = runtime::Sender<PackedElement>;
using FastlaneSender = publisher::ElementSender;

// The version of the result protocol spoken towards the core; only 4 is served.
struct Protocol {
  std::uint32_t value = 4;
  bool operator==(const Protocol&) const = default;
};
inline constexpr Protocol kResultProtocol{4};

// "Protocol(4)"
std::string debug_text(Protocol protocol);

struct UnsupportedProtocol {
  std::uint32_t protocol;
  bool operator==(const UnsupportedProtocol&) const = default;
};
struct NoKind {
  bool operator==(const NoKind&) const = default;
};
using ArbitrateError = std::variant<UnsupportedProtocol, NoKind>;

// "UnsupportedProtocol(5)", "NoKind"
std::string debug_text(const ArbitrateError& error);

struct Arbitrator {
  // The channel ends are only ever used through their thread-safe, non-waiting try_send.
  mutable PublisherSender job_sender;
  mutable FastlaneSender fastlane_sender;
  Protocol protocol = kResultProtocol;

  static Arbitrator create(PublisherSender job_sender, FastlaneSender fastlane_sender);

  // Routes one decoded module message; the channel's own failures are logged, not returned.
  Result<void, ArbitrateError> arbitrate(::momo::MomoMessage message) const;
  // The same for a plain result read straight from the module's bytes: the same checks, log lines and
  // routing, and the payload written without a message tree; the message text is qualified with `key` on
  // the way, as qualify_keys does for a decoded one.
  Result<void, ArbitrateError> arbitrate(const callback::PlainResult& result,
                                         std::optional<std::string_view> key) const;
  // The same for a check result, the most frequent one: while the arbitrator's trace spans and events are
  // not admitted (one check per result), it goes straight into the fast lane.
  Result<void, ArbitrateError> arbitrate(callback::CheckResultView result) const;
  // That straight way alone, inline for the module callback, where it is on nearly every call: true when it
  // took the result (queued, or refused with its line); false when the result must go through arbitrate,
  // because tracing is on or the protocol is not served.
  bool queue_untraced(callback::CheckResultView result) const;
  // The same for a check result in one of its shortest forms.
  bool queue_untraced(callback::ShortCheckResult result) const;
  // That, without any call, for the module callback's hot path: the fast lane's quick send (see
  // ElementSender::try_send_entry_quickly). Declined, with nothing queued, whenever anything more is needed:
  // tracing on or the cached trace decision stale (the log filter changed since; the way above renews it), a
  // protocol not served, or the queue's whole way; the result must then go through one of the queue_untraced
  // above or arbitrate.
  FastlaneSender::QuickSend queue_untraced_quickly(callback::ShortCheckResult result) const;

 private:
  template <class Entry>
  bool queue_entry(const Entry& entry) const;
};

namespace detail {

// Whether any of the arbitrator's trace events or spans is admitted: one check for all of them, decided again
// when the log filter changes. The cache holds the low 31 bits of the filter generation the decision was
// made for, shifted up by one, and the decision in the low bit: untraced under the current filter is one
// comparison.
extern constinit std::atomic<std::uint32_t> g_tracing [[gnu::visibility("hidden")]];
bool renew_tracing(std::uint32_t untraced_now);
inline bool tracing() {
  const std::uint32_t untraced_now = qel_logger::filter_generation() << 1;
  const std::uint32_t cached = g_tracing.load(std::memory_order_relaxed);
  if (cached == untraced_now) [[likely]]
    return false;
  if ((cached & ~1u) == untraced_now) return true;
  return renew_tracing(untraced_now);
}
// Untraced by the decision cached for the current filter; false when traced or when the decision is stale.
inline bool known_untraced() {
  return g_tracing.load(std::memory_order_relaxed) == qel_logger::filter_generation() << 1;
}

// The channel's refusal as its ERROR line; out of the way of the sends that succeed.
[[gnu::cold]] void log_refusal(runtime::SendError error);

}  // namespace detail

// Untraced, the spans and the route event would be empty: the same checks and line, nothing else.
template <class Entry>
inline bool Arbitrator::queue_entry(const Entry& entry) const {
  if (protocol != kResultProtocol) [[unlikely]]
    return false;
  auto sent = fastlane_sender.try_send_entry(entry.size(), [&entry](std::uint8_t* out) { entry.write(out); });
  if (!sent) [[unlikely]]
    detail::log_refusal(sent.error());
  return true;
}

inline bool Arbitrator::queue_untraced(callback::CheckResultView result) const {
  return !detail::tracing() && queue_entry(callback::CheckEntry(result));
}

inline bool Arbitrator::queue_untraced(callback::ShortCheckResult result) const {
  return !detail::tracing() && queue_entry(callback::ShortCheckEntry(result));
}

inline FastlaneSender::QuickSend Arbitrator::queue_untraced_quickly(callback::ShortCheckResult result) const {
  if (!detail::known_untraced() || protocol != kResultProtocol) [[unlikely]]
    return FastlaneSender::QuickSend::Declined;
  // The entry is made only once there is room for it, so that its two words take no registers before.
  return fastlane_sender.try_send_entry_quickly(
      callback::ShortCheckEntry::size_of(result),
      [result](std::uint8_t* out) { callback::ShortCheckEntry(result).write(out); });
}

// Encodes the message and queues it under the job id without waiting; a full or closed channel drops it with
// "Failed publishing data: channel full" / "Failed publishing data: channel closed".
void send_packed(std::int32_t job_id, const ::zephon::JobDataMessage& message, PublisherSender& sender);
// The same for a payload encoded before.
void send_packed(std::int32_t job_id, protobuf_messages::Bytes payload, PublisherSender& sender);
void send_packed(std::int32_t job_id, const ::zephon::JobDataMessage& message, FastlaneSender& sender);

// The sensor result's time: 0 becomes the current time in milliseconds; any other value is whole seconds and
// stays when it names a representable date-time (years -262143 to 262142), else it is logged as invalid and
// replaced like 0. Returns the RFC 3339 text of the time used.
std::string apply_timestamp_rule(::momo::SensorResultMessage& result);

// The rule on its own: the timestamp to keep and the time text, with the same ERROR line.
struct ResultTime {
  std::int64_t timestamp = 0;
  protobuf_messages::ResultTimeChars text;
};
ResultTime result_time_of(std::int64_t timestamp);

// The seconds a timestamp may hold to be kept.
inline constexpr std::int64_t kMinTimestampSeconds = -8'334'601'228'800;
inline constexpr std::int64_t kMaxTimestampSeconds = 8'210'266'876'799;

// Set once by the main body after both publishers have started; read by the module callback (hidden, so
// that it is read straight, not through the global offset table).
extern constinit OnceCell<Arbitrator> ARBITRATOR [[gnu::visibility("hidden")]];

}  // namespace korva::korvaprobe
