/*
 * Feeds one input to the v5 create-job decoder and round-trips what it accepts, then encodes the
 * job's data as an instance request and decodes that again.
 */
#include "fuzz_support.h"
#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/instance_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  fuzz::require_quick_pass_agrees(::zephon::CreateJobRequestV5::descriptor(), ByteView(data, size));
  auto request = decode_create_job_request_v5(ByteView(data, size));
  if (!request) {
    fuzz::require_no_disagreement(request.error());
    return 0;
  }
  fuzz::check_round_trip(*request);
  fuzz::require(!debug_string(*request).empty());
  // The job's data goes on to the modules as an instance request.
  const Bytes instance = encode_instance_request(request->data());
  auto back = decode_sensor_data(instance);
  fuzz::require(back.ok());
  // Plain same(), without the zero-float clearing that check_round_trip does, so the data must
  // come back exactly.
  fuzz::require(fuzz::same(*back, request->data()));
  return 0;
}
