#pragma once

// Helpers of the result path tests: a captured log, channel draining and decoding of queued elements.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protobuf_messages/packed_element.h"
#include "publisher/element_queue.h"
#include "runtime/channel.h"
#include "support/captured_log.h"
#include "zephon.pb.h"

namespace korva::testing {

// The elements queued in a channel right now, taken out.
template <class Receiver>
std::vector<protobuf_messages::PackedElement> drain(Receiver& rx) {
  std::vector<protobuf_messages::PackedElement> out;
  while (auto element = rx.try_recv()) out.push_back(std::move(*element));
  return out;
}

inline ::zephon::JobDataMessage job_data_of(const protobuf_messages::PackedElement& element) {
  ::zephon::JobDataMessage message;
  message.ParseFromArray(element.payload.data(), static_cast<int>(element.payload.size()));
  return message;
}

}  // namespace korva::testing
