/*
 * Decodes the input as a momo message and round-trips what is accepted. The message then goes
 * through check_payload, which copies its set kind into a job data message, encodes that and
 * requires it to decode back to the same content.
 */
#include "fuzz_support.h"

namespace {

using namespace korva::protobuf_messages;

// A decoded result wrapped as the arbitrator does: the payload encoder must agree with the generic encoding.
void check_payload(const ::momo::MomoMessage& m) {
  ::zephon::JobDataMessage payload;
  switch (m.kind_case()) {
    case ::momo::MomoMessage::kSensorResult:
      *payload.mutable_sensor_result() = m.sensorresult();
      break;
    case ::momo::MomoMessage::kMetaResult:
      *payload.mutable_meta_result() = m.metaresult();
      break;
    case ::momo::MomoMessage::kCheckResult:
      *payload.mutable_check_result() = m.checkresult();
      break;
    case ::momo::MomoMessage::kPersistentData:
      *payload.mutable_persistent_data() = m.persistentdata();
      break;
    case ::momo::MomoMessage::kMetaProgress:
      *payload.mutable_meta_progress() = m.metaprogress();
      break;
    // A single new channel becomes a list of one, since the payload holds channels as a repeated
    // field.
    case ::momo::MomoMessage::kNewChannel:
      *payload.mutable_new_channels()->add_channels() = m.newchannel();
      break;
    // With no kind set, or one without a case above, there is no payload to compare.
    default:
      return;
  }
  const Bytes bytes = encode_job_data(payload);
  fuzz::require(bytes.size() == encoded_len(payload));
  ::zephon::JobDataMessage again;
  fuzz::require(decode_into(again, bytes).ok());
  // Tolerates a negative zero that the encoder drops, which plain same() would report as a
  // difference.
  fuzz::require(fuzz::same_after_round_trip(payload, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::require_quick_pass_agrees(::momo::MomoMessage::descriptor(), ByteView(data, size));
  auto message = decode_momo_message(ByteView(data, size));
  if (!message) {
    fuzz::require_no_disagreement(message.error());
    return 0;
  }
  fuzz::check_round_trip(*message);
  check_payload(*message);
  return 0;
}
