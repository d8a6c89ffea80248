#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  fuzz::fuzz_decoder<::momo::MomoMessage>(data, size, decode_momo_message);
  return 0;
}
