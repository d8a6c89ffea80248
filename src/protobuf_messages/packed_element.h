#pragma once

#include <cstdint>

#include "protobuf_messages/bytes.h"

namespace korva::protobuf_messages {

// The element of the result publishers' queues: the job id a result belongs to and the owned bytes of its
// encoded JobDataMessage.
struct PackedElement {
  std::int32_t job_id = 0;
  Bytes payload;

  bool operator==(const PackedElement&) const = default;
};

}  // namespace korva::protobuf_messages
