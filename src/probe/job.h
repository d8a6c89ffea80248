#pragma once

// Builders of job commands: each turns one received job request of the core into the JobCommand for the
// scheduler, or into the JobRequestError that the handler replies with. A builder never sends and never
// replies; the first failing step decides the error:
//
//   create (versions 3, 4)  job id, body, first source, its YAML sensor data, decryption, trigger
//   create (version 5)      job id, body, `data`, decryption, trigger
//   delete, trigger         job id, body
//   clear                   body (the clear subject names no job)
//
//   auto command = create_command_from_request_v5(key_pair, {message.subject, message.payload});
//   if (!command) reply_error(command.error().to_string());
//
// Log events have the target probe::job.

#include <cstdint>
#include <string_view>

#include "momo/sensor_settings.h"
#include "probe/job_command.h"
#include "probe/job_request_error.h"
#include "protobuf_messages/bytes.h"
#include "qel_crypto/key_pair.h"
#include "base/result.h"
#include "subjects/job_id.h"
#include "zephon.pb.h"

namespace korva::probe {

// The parts of a received NATS message that the builders read; both views must outlive the call.
struct JobRequestMessage {
  std::string_view subject;
  protobuf_messages::ByteView payload;
};

template <class Request>
struct DecodedJobRequest {
  subjects::JobId job_id;
  Request request;
};

// Reads the job id from the subject (JobIdParse, the body unread, when it is missing or unreadable), then
// decodes the body (InvalidJobRequest). Instantiated for CreateJobRequest, CreateJobRequestV5,
// DeleteJobRequest and TriggerJobRequest.
template <class Request>
Result<DecodedJobRequest<Request>, JobRequestError> decode_job_request(JobRequestMessage message);

// Create request of session protocol versions 3 and 4. A sensor job's interval of 1000 ms or more gives a
// Periodic job of the whole seconds (1999 ms gives 1 s); a shorter one, a single-shot or an async trigger
// gives an Unscheduled job.
Result<JobCommand, JobRequestError> create_command_from_request(const qel_crypto::KeyPair& key_pair,
                                                                JobRequestMessage message);
// Create request of session protocol version 5.
Result<JobCommand, JobRequestError> create_command_from_request_v5(const qel_crypto::KeyPair& key_pair,
                                                                   JobRequestMessage message);
// The sensor job of a version 5 create request, by the request's trigger: an interval of n seconds gives a
// Periodic job of n seconds, 0 seconds or a single-shot trigger an Unscheduled job; a time-of-day trigger is
// refused (InvalidTrigger), and so is a missing one (MissingTrigger).
Result<JobCommand, JobRequestError> convert_trigger_v5(std::int32_t job, momo::SensorSettings settings,
                                                       const ::zephon::CreateJobRequestV5& request);

Result<JobCommand, JobRequestError> delete_command_from_request(JobRequestMessage message);
Result<JobCommand, JobRequestError> trigger_command_from_request(JobRequestMessage message);
Result<JobCommand, JobRequestError> clear_command_from_request(JobRequestMessage message);

}  // namespace korva::probe
