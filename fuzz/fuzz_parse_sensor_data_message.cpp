#include "fuzz_support.h"
#include "protobuf_messages/instance_request.h"
#include "protobuf_messages/sensor_data_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  auto message = parse_sensor_data_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  // YAML texts need not be UTF-8 clean for libyaml's other encodings; what it hands over must encode and
  // decode back unchanged when it is.
  const Bytes bytes = encode_instance_request(*message);
  auto back = decode_sensor_data(bytes);
  if (!back) {
    fuzz::require_no_disagreement(back.error());
    return 0;
  }
  fuzz::require(fuzz::same(*back, *message));
  return 0;
}
