#pragma once

// Instance failures as error messages to the Korva core: a job data message whose sensor result carries the
// failure's text and code (response 2, timestamp 0, no channels), offered to the job data channel without
// waiting. A full or closed channel loses the message with a warning; the momo source never waits for the
// publisher.

#include <cstdint>

#include "momo_source/instance.h"
#include "protobuf_messages/packed_element.h"
#include "runtime/channel.h"
#include "zephon.pb.h"

namespace korva::momo_source {

// 103 for Creation, Destruction and Timeout, 102 for MissingCapabilities, 34 for Simulation.
std::int32_t failure_code(const FailureKind& kind);

// The error message of a job's failure, before encoding.
::zephon::JobDataMessage error_message(const FailureKind& kind, std::int32_t job_number);

// Encodes the error message and offers it to the channel; logs WARN "Failed to send error message - channel
// full" when the channel takes nothing.
void emit_error(const FailureKind& kind, std::int32_t job_number,
                runtime::Sender<protobuf_messages::PackedElement>& sender);

}  // namespace korva::momo_source
