// The decoder of the delete, trigger and delete-all-jobs requests (messages without fields).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::protobuf_messages;
  fuzz::require_quick_pass_agrees(::zephon::DeleteJobRequest::descriptor(), ByteView(data, size));
  auto empty = decode_empty_job_request(ByteView(data, size));
  // It must accept exactly what the full decode accepts for a message without fields.
  ::zephon::TriggerJobRequest trigger;
  auto full = decode_into(trigger, ByteView(data, size));
  if (!full) fuzz::require_no_disagreement(full.error());
  fuzz::require(empty.ok() == full.ok());
  return 0;
}
