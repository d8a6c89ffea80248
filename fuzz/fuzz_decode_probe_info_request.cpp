/*
 * Checks the decoder that yields just the session protocol version of a probe info request.
 */
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  fuzz::require_quick_pass_agrees(::zephon::ProbeInfoRequest::descriptor(), ByteView(data, size));
  auto version = decode_probe_info_request(ByteView(data, size));
  if (!version) {
    korva::protobuf_messages::fuzz::require_no_disagreement(version.error());
    return 0;
  }
  ::zephon::ProbeInfoRequest request;
  // The decoder returns a bare version, so a message is rebuilt around it for the round trip.
  request.set_session_protocol_version(*version);
  fuzz::check_round_trip(request);
  return 0;
}
