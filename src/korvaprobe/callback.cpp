#include "korvaprobe/callback.h"

#include <cassert>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback/momo_logging.h"
#include "korvaprobe/callback/plain_result.h"
#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/decode.h"
#include "qel_logger/event.h"

namespace korva::korvaprobe {
namespace {

constexpr const char* kTarget = "korvaprobe::callback";
constexpr std::string_view kMarker = "#:";

std::string key_debug(std::optional<std::string_view> key) {
  return key ? "Some(" + protobuf_messages::debug_quoted(*key) + ")" : "None";
}

// Qualifies the field in place; leaves it untouched (no copy) when there is nothing to change.
void qualify_field(std::string* text, std::optional<std::string_view> key) {
  if (key && text->find(kMarker) != std::string::npos) *text = qualify_key(*text, key);
}

void qualify_new_channel(::momo::NewChannelMessage& channel, std::optional<std::string_view> key) {
  if (channel.display().empty()) channel.set_display(std::string(kMarker) + channel.name() + "[]");
  if (key && !channel.value_lookup_name().empty() && !channel.value_lookup_is_external()) {
    channel.set_value_lookup_name(std::string(*key) + "." + channel.value_lookup_name());
  }
  qualify_field(channel.mutable_display(), key);
}

void report_module_information(const ::momo::ModuleInformationMessage& information) {
  ::momo::LogMessage record;
  auto* sensor = record.mutable_sensor();
  sensor->set_sensor_id(0);
  sensor->mutable_log()->set_severity(::momo::Critical);
  sensor->mutable_log()->set_message("Invalid MIM received");
  std::optional<std::string_view> module;
  if (information.has_meta_data()) module = information.meta_data().name();
  callback::forward_module_log(module, record);
}

// Out of the way of the calls that succeed.
[[gnu::cold, gnu::noinline]] void log_unrouted(const ArbitrateError& error) {
  KORVA_ERROR(kTarget, "arbitrator failed", {"error", debug_text(error)});
}
[[gnu::cold, gnu::noinline]] void log_undecodable(std::optional<std::string_view> key) {
  KORVA_DEBUG(kTarget, "Could not decode message (" + key_debug(key) + ")");
}

// Routes through ARBITRATOR; before it is set, the result is dropped without a line.
template <class... Args>
void hand_over(Args&&... result) {
  const Arbitrator* arbitrator = ARBITRATOR.get();
  if (arbitrator == nullptr) return;
  if (auto routed = arbitrator->arbitrate(std::forward<Args>(result)...); !routed)
    log_unrouted(routed.error());
}

// A check result has nothing to qualify: while it is untraced, the arbitrator queues it in place. False when
// it must go the general way (tracing on, a protocol not served, ARBITRATOR not set yet).
template <class Check>
[[gnu::always_inline]] inline bool queue_untraced(const Check& check) {
  const Arbitrator* arbitrator = ARBITRATOR.get();
  return arbitrator != nullptr && arbitrator->queue_untraced(check);
}

// Every message but a check result that went the shortest way.
[[gnu::noinline]] void handle_other(std::uint64_t module_index, protobuf_messages::ByteView bytes) {
  // A check result in another form (the usual one with a failure written out or a check id of 0, or a check
  // id of more than one byte) still goes without the plain reader's variant while it is untraced; its first
  // byte tells every other kind at once.
  if (!bytes.empty() && bytes[0] == callback::kCheckResultKey) {
    if (auto check = callback::read_check_result(bytes); check && queue_untraced(*check)) return;
  }
  // Plain results, nearly all the traffic, go without a message tree; the full decoder reads the rest. Of
  // them only a sensor result has a text to qualify, so only it looks up the key.
  if (auto plain = callback::read_plain_result(bytes)) {
    const bool qualified = std::holds_alternative<callback::SensorResultView>(*plain);
    hand_over(*plain, qualified ? module_key_of(module_index) : std::nullopt);
    return;
  }
  const std::optional<std::string_view> key = module_key_of(module_index);
  auto decoded = protobuf_messages::decode_momo_message(bytes);
  if (!decoded) {
    log_undecodable(key);
    return;
  }
  ::momo::MomoMessage& message = *decoded;
  switch (message.kind_case()) {
    case ::momo::MomoMessage::kLog:
      callback::forward_module_log(key, message.log());
      return;
    case ::momo::MomoMessage::kModuleInformation:
      report_module_information(message.moduleinformation());
      return;
    default:
      break;
  }
  qualify_keys(message, key);
  hand_over(std::move(message));
}

// Every call but those that went the quickest way; nothing unwinds out of it.
[[gnu::noinline]] void handle(std::uint64_t module_index, const std::uint8_t* data,
                              std::size_t len) noexcept {
  try {
    // A null pointer with bytes does not decode; without any it is an empty message.
    if (data == nullptr && len != 0) {
      log_undecodable(module_key_of(module_index));
      return;
    }
    handle_other(module_index, protobuf_messages::ByteView(data, len));
  } catch (...) {
    // Nothing may unwind into a module; a message that could not be handled (out of memory) is lost.
  }
}

// A check result in one of its shortest forms that the quickest way declined, mostly because its thread's
// credits or block ran out: queued the whole way of the queue while untraced, else the general way.
[[gnu::noinline]] void handle_declined(std::uint64_t module_index, const std::uint8_t* data, std::size_t len,
                                       callback::ShortCheckResult check) noexcept {
  try {
    if (queue_untraced(check)) return;
  } catch (...) {
    return;  // out of memory: the result is lost
  }
  handle(module_index, data, len);
}

[[gnu::cold, gnu::noinline]] void wake_publisher() noexcept {
  try {
    ARBITRATOR.get()->fastlane_sender.wake_receiver();
  } catch (...) {
    // The result is queued; the publisher finds it when it next looks (out of memory only).
  }
}

// A check result in one of its shortest forms, the most frequent call, goes the quickest way: no call but a
// rare one at its end, so that it keeps its values in a few registers. Everything it declines goes the
// general way, which reads the same result as the same check result (and renews the cached trace decision).
[[gnu::always_inline]] inline void queue_quickly(std::uint64_t module_index, const std::uint8_t* data,
                                                 std::size_t len, callback::ShortCheckResult check) noexcept {
  using QuickSend = FastlaneSender::QuickSend;
  if (const Arbitrator* arbitrator = ARBITRATOR.get()) [[likely]] {
    switch (arbitrator->queue_untraced_quickly(check)) {
      case QuickSend::Sent:
        return;
      case QuickSend::SentReceiverParked:
        return wake_publisher();
      case QuickSend::Declined:
        break;
    }
  }
  return handle_declined(module_index, data, len, check);
}

[[gnu::always_inline]] inline void handle_quickly(std::uint64_t module_index, const std::uint8_t* data,
                                                  std::size_t len) noexcept {
  if (data != nullptr) [[likely]] {
    if (const auto check = callback::read_short_check_result(protobuf_messages::ByteView(data, len)))
        [[likely]] {
      // Each form its own copy, whose entry's size and shape are constants (only a success has six bytes).
      assert(check.success == (len == 6));
      if (len == 6) return queue_quickly(module_index, data, len, {check.check_id, true});
      return queue_quickly(module_index, data, len, {check.check_id, false});
    }
  }
  return handle(module_index, data, len);
}

}  // namespace

constinit AppendOnlyTexts MODULE_KEYS;

std::optional<std::string_view> module_key_of(std::uint64_t module_index) {
  return MODULE_KEYS.get(static_cast<std::uint32_t>(module_index));
}

std::string qualify_key(std::string_view text, std::optional<std::string_view> key) {
  if (!key) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, from)) {
    if (out.empty()) out.reserve(text.size() + 8 * (key->size() + 1));
    out.append(text.substr(from, at - from)).append(kMarker).append(*key).append(".");
    from = at + kMarker.size();
  }
  out.append(text.substr(from));
  return out;
}

void qualify_keys(::momo::MomoMessage& message, std::optional<std::string_view> key) {
  switch (message.kind_case()) {
    case ::momo::MomoMessage::kSensorResult:
      qualify_field(message.mutable_sensorresult()->mutable_message(), key);
      return;
    case ::momo::MomoMessage::kNewChannel:
      qualify_new_channel(*message.mutable_newchannel(), key);
      return;
    case ::momo::MomoMessage::kMetaResult: {
      auto* result = message.mutable_metaresult();
      for (auto& entry : *result->mutable_entries()) qualify_field(entry.mutable_meta_sensor_name(), key);
      qualify_field(result->mutable_message(), key);
      return;
    }
    default:
      return;
  }
}

}  // namespace korva::korvaprobe

extern "C" void momo_callback(std::uint64_t module_index, const std::uint8_t* data,
                              std::size_t len) noexcept {
  korva::korvaprobe::handle_quickly(module_index, data, len);
}
