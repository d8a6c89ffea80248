#pragma once

// The sample messages that the codec benchmarks encode and decode.

#include "momo.pb.h"
#include "zephon.pb.h"

namespace korva::protobuf_messages::bench {

// A job data payload holding a sensor result with 10 channels (signed, unsigned and floating-point values).
inline ::zephon::JobDataMessage sensor_result_payload() {
  ::zephon::JobDataMessage message;
  message.set_time("2024-05-01T12:00:00.500+00:00");
  auto* result = message.mutable_sensor_result();
  result->set_response(1);
  result->set_sensor_id(4711);
  result->set_message("OK: all checks passed on #:host");
  result->set_timestamp(1714564800);
  for (int i = 0; i < 10; ++i) {
    auto* channel = result->add_channel();
    channel->set_id(i);
    if (i % 3 == 0) channel->set_integersigned(-1000 * i);
    if (i % 3 == 1) channel->set_integerunsigned(123456789ULL * i);
    if (i % 3 == 2) channel->set_floatingpoint(0.25 * i);
  }
  return message;
}

// The same result as a module hands it to the probe.
inline ::momo::MomoMessage sensor_result_envelope() {
  ::momo::MomoMessage envelope;
  *envelope.mutable_sensorresult() = sensor_result_payload().sensor_result();
  return envelope;
}

}  // namespace korva::protobuf_messages::bench
