#pragma once

// Helpers of the result path tests: a captured log, channel draining and decoding of queued elements.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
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

// The receiving ends of the channels of the process-wide ARBITRATOR.
struct GlobalLanes {
  std::optional<runtime::Receiver<protobuf_messages::PackedElement>> job_rx;
  std::optional<publisher::ElementReceiver> fast_rx;
};

// Sets ARBITRATOR, routing into channels of these capacities, and MODULE_KEYS to one module, acme.snmp, at
// index 0, on the first call (they can be set once per process); returns the receiving ends.
inline GlobalLanes& global_lanes(std::size_t job_capacity, std::size_t fast_capacity) {
  static GlobalLanes* lanes = [&] {
    auto* out = new GlobalLanes;
    auto [jt, jr] = runtime::make_channel<protobuf_messages::PackedElement>(job_capacity);
    auto [ft, fr] = publisher::make_element_queue(fast_capacity);
    out->job_rx.emplace(std::move(jr));
    out->fast_rx.emplace(std::move(fr));
    korvaprobe::MODULE_KEYS.push("acme.snmp");
    korvaprobe::ARBITRATOR.set(korvaprobe::Arbitrator::create(std::move(jt), std::move(ft)));
    return out;
  }();
  return *lanes;
}

inline ::zephon::JobDataMessage job_data_of(const protobuf_messages::PackedElement& element) {
  ::zephon::JobDataMessage message;
  message.ParseFromArray(element.payload.data(), static_cast<int>(element.payload.size()));
  return message;
}

}  // namespace korva::testing
