#include "fuzz_support.h"
#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/sensor_data_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  fuzz::require_quick_pass_agrees(::zephon::CreateJobRequest::descriptor(), ByteView(data, size));
  auto request = decode_create_job_request(ByteView(data, size));
  if (!request) {
    fuzz::require_no_disagreement(request.error());
    return 0;
  }
  fuzz::check_round_trip(*request);
  // The handler's next steps on a decoded request: its debug form and the YAML text of the first source.
  const std::string text = debug_string(*request);
  fuzz::require(!text.empty());
  if (request->sources_size() > 0) (void)parse_sensor_data_message(request->sources(0).config());
  return 0;
}
