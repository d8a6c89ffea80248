/*
 * Turns job request messages into JobCommand values, or into a JobRequestError for the stage that
 * failed. Create, delete and trigger requests share decode_job_request, which takes the job id
 * from the subject and the body from the payload; a clear request has only its body checked. A
 * create request then passes through its sensor data and the decryption into SensorSettings to the
 * choice of command: the job's category decides first, and only sensor jobs have their trigger
 * read. The two create formats differ in where the sensor data sits and in the units and kinds of
 * their triggers.
 */
#include "probe/job.h"

#include <utility>

#include "protobuf_messages/debug_text.h"
#include "protobuf_messages/decode.h"
#include "protobuf_messages/sensor_data_yaml.h"
#include "qel_logger/event.h"
#include "subjects/subjects.h"

namespace korva::probe {
namespace {

constexpr const char* kTarget = "probe::job";

using Kind = JobRequestError::Kind;
using protobuf_messages::ByteView;
using protobuf_messages::DecodeError;

// How each request type is decoded and named in the log.
template <class Request>
struct RequestType;

// The primary template has no definition, so decoding a request type without a specialization
// fails to compile. Each specialization pairs the decoder with the type name that
// decode_job_request logs.
template <>
struct RequestType<::zephon::CreateJobRequest> {
  static constexpr const char* name = protobuf_messages::kCreateJobRequestTypeName;
  static Result<::zephon::CreateJobRequest, DecodeError> decode(ByteView payload) {
    return protobuf_messages::decode_create_job_request(payload);
  }
};

template <>
struct RequestType<::zephon::CreateJobRequestV5> {
  static constexpr const char* name = protobuf_messages::kCreateJobRequestV5TypeName;
  static Result<::zephon::CreateJobRequestV5, DecodeError> decode(ByteView payload) {
    return protobuf_messages::decode_create_job_request_v5(payload);
  }
};

// Delete and trigger requests have no fields: any well-formed body is the empty message.
template <class Request>
Result<Request, DecodeError> decode_empty(ByteView payload) {
  // Only success or failure of this check is used; a default Request then stands for the body.
  auto done = protobuf_messages::decode_empty_job_request(payload);
  if (!done) return Err(done.error());
  return Request{};
}

template <>
struct RequestType<::zephon::DeleteJobRequest> {
  static constexpr const char* name = protobuf_messages::kDeleteJobRequestTypeName;
  static Result<::zephon::DeleteJobRequest, DecodeError> decode(ByteView payload) {
    return decode_empty<::zephon::DeleteJobRequest>(payload);
  }
};

template <>
struct RequestType<::zephon::TriggerJobRequest> {
  static constexpr const char* name = protobuf_messages::kTriggerJobRequestTypeName;
  static Result<::zephon::TriggerJobRequest, DecodeError> decode(ByteView payload) {
    return decode_empty<::zephon::TriggerJobRequest>(payload);
  }
};

Result<momo::SensorSettings, JobRequestError> decrypt_settings(::zephon::SensorDataMessage data,
                                                               const qel_crypto::KeyPair& key_pair) {
  auto settings = momo::SensorSettings::decrypt(std::move(data), key_pair);
  if (!settings) return Err(JobRequestError::decrypt(std::move(settings).error()));
  return std::move(*settings);
}

// Meta and check jobs by their category; none for a sensor job, whose kind its trigger decides.
std::optional<JobCommand> non_sensor_command(const subjects::JobId& job_id, momo::SensorSettings& settings) {
  switch (job_id.category) {
    case subjects::JobCategory::MetaScan:
      return JobCommand{JobCommand::MetaScan{std::move(settings), job_id.id}};
    case subjects::JobCategory::Check:
      return JobCommand{JobCommand::Check{std::move(settings), job_id.id}};
    // settings must stay untouched on this path, because the callers pass the same object on to
    // the trigger conversion after getting nullopt.
    case subjects::JobCategory::SensorScan:
      break;
  }
  return std::nullopt;
}

Result<JobCommand, JobRequestError> convert_trigger(std::int32_t job, momo::SensorSettings settings,
                                                    const ::zephon::CreateJobRequest& request) {
  using R = ::zephon::CreateJobRequest;
  switch (request.trigger_case()) {
    case R::kInterval: {
      const std::uint64_t milliseconds = request.interval().milliseconds();
      // Periodic counts whole seconds and the division truncates: 1500 ms becomes 1 second, 59999
      // ms becomes 59. Anything below 1000 ms would become a zero period, so it leaves the switch
      // and yields an Unscheduled job.
      if (milliseconds < 1000) break;
      return JobCommand{JobCommand::Periodic{milliseconds / 1000, std::move(settings), job}};
    }
    case R::kSingleShot:
    case R::kAsync:
      break;
    case R::TRIGGER_NOT_SET:
      return Err(JobRequestError::of(Kind::MissingTrigger));
  }
  return JobCommand{JobCommand::Unscheduled{std::move(settings), job}};
}

// Shared path of the requests that need nothing but the job number. The body is still decoded so
// that a malformed one is refused, then make wraps the id in the wanted command.
template <class Request>
Result<JobCommand, JobRequestError> number_command(JobRequestMessage message, auto make) {
  auto decoded = decode_job_request<Request>(message);
  if (!decoded) return Err(std::move(decoded).error());
  return JobCommand{make(decoded->job_id.id)};
}

}  // namespace

template <class Request>
Result<DecodedJobRequest<Request>, JobRequestError> decode_job_request(JobRequestMessage message) {
  // The subject is parsed before the payload, so a message bad in both reports JobIdParse. The
  // trace event is written only after both have succeeded.
  const auto job_id = subjects::job_id_from_subject(message.subject);
  if (!job_id) return Err(JobRequestError::with_detail(Kind::JobIdParse, std::string(message.subject)));
  auto request = RequestType<Request>::decode(message.payload);
  if (!request) return Err(JobRequestError::invalid_job_request(std::move(request).error()));
  KORVA_TRACE(kTarget, "", {"request", protobuf_messages::debug_string(*request)},
              {"message_type", RequestType<Request>::name});
  return DecodedJobRequest<Request>{*job_id, std::move(*request)};
}

// The template is defined in this source file, so other source files can link only against the
// types instantiated here. A new request type needs an instantiation as well as a RequestType
// specialization.
template Result<DecodedJobRequest<::zephon::CreateJobRequest>, JobRequestError> decode_job_request(
    JobRequestMessage);
template Result<DecodedJobRequest<::zephon::CreateJobRequestV5>, JobRequestError> decode_job_request(
    JobRequestMessage);
template Result<DecodedJobRequest<::zephon::DeleteJobRequest>, JobRequestError> decode_job_request(
    JobRequestMessage);
template Result<DecodedJobRequest<::zephon::TriggerJobRequest>, JobRequestError> decode_job_request(
    JobRequestMessage);

Result<JobCommand, JobRequestError> create_command_from_request(const qel_crypto::KeyPair& key_pair,
                                                                JobRequestMessage message) {
  auto decoded = decode_job_request<::zephon::CreateJobRequest>(message);
  if (!decoded) return Err(std::move(decoded).error());
  const auto& [job_id, request] = *decoded;
  KORVA_DEBUG(kTarget, "Trying to create", {"create_request", protobuf_messages::debug_string(request)});
  // Only the first source's sensor data counts; further sources and the steps are not read.
  if (request.sources().empty()) return Err(JobRequestError::invalid_job_request());
  // This format embeds the sensor data in the source's config, so it has to be parsed out first,
  // an extra stage with its own error that the V5 path does not have.
  auto data = protobuf_messages::parse_sensor_data_message(request.sources(0).config());
  if (!data) return Err(JobRequestError::invalid_sensor_data(std::move(data).error()));
  auto settings = decrypt_settings(std::move(*data), key_pair);
  if (!settings) return Err(std::move(settings).error());
  KORVA_DEBUG(kTarget, settings->simulate() ? "simulating: true" : "simulating: false");
  // Meta and check jobs return here with their trigger unread, so a missing trigger is an error
  // for sensor jobs only.
  if (auto command = non_sensor_command(job_id, *settings)) return std::move(*command);
  return convert_trigger(job_id.id, std::move(*settings), request);
}

Result<JobCommand, JobRequestError> create_command_from_request_v5(const qel_crypto::KeyPair& key_pair,
                                                                   JobRequestMessage message) {
  auto decoded = decode_job_request<::zephon::CreateJobRequestV5>(message);
  if (!decoded) return Err(std::move(decoded).error());
  // Bound without const because the sensor data is moved out of the request below. The trigger is
  // a separate field and stays intact for convert_trigger_v5.
  auto& [job_id, request] = *decoded;
  KORVA_DEBUG(kTarget, "Trying to create", {"create_request", protobuf_messages::debug_string(request)});
  // Protobuf's mutable_data would create an empty message for an absent field, so absence has to
  // be caught before that call.
  if (!request.has_data()) return Err(JobRequestError::invalid_job_request());
  auto settings = decrypt_settings(std::move(*request.mutable_data()), key_pair);
  if (!settings) return Err(std::move(settings).error());
  if (auto command = non_sensor_command(job_id, *settings)) return std::move(*command);
  return convert_trigger_v5(job_id.id, std::move(*settings), request);
}

Result<JobCommand, JobRequestError> convert_trigger_v5(std::int32_t job, momo::SensorSettings settings,
                                                       const ::zephon::CreateJobRequestV5& request) {
  using R = ::zephon::CreateJobRequestV5;
  switch (request.trigger_case()) {
    case R::kInterval: {
      const std::uint64_t seconds = request.interval().seconds();
      // The interval is already in whole seconds, so 90 gives a period of 90. Zero is no usable
      // period and yields an Unscheduled job.
      if (seconds == 0) break;
      return JobCommand{JobCommand::Periodic{seconds, std::move(settings), job}};
    }
    case R::kSingleShot:
      break;
    // Refused instead of falling back to Unscheduled. create_command_from_request_v5 has already
    // returned for meta and check jobs, so there this affects sensor jobs only.
    case R::kAt:
      KORVA_ERROR(kTarget, "'At' trigger is not supported.",
                  {"spec", protobuf_messages::debug_string(request.at())});
      return Err(JobRequestError::of(Kind::InvalidTrigger));
    case R::TRIGGER_NOT_SET:
      return Err(JobRequestError::of(Kind::MissingTrigger));
  }
  return JobCommand{JobCommand::Unscheduled{std::move(settings), job}};
}

Result<JobCommand, JobRequestError> delete_command_from_request(JobRequestMessage message) {
  return number_command<::zephon::DeleteJobRequest>(message,
                                                    [](std::int32_t job) { return JobCommand::Delete{job}; });
}

Result<JobCommand, JobRequestError> trigger_command_from_request(JobRequestMessage message) {
  return number_command<::zephon::TriggerJobRequest>(
      message, [](std::int32_t job) { return JobCommand::Trigger{job}; });
}

// The subject is not parsed, since the command carries no job number, but the body must still
// decode.
Result<JobCommand, JobRequestError> clear_command_from_request(JobRequestMessage message) {
  auto done = protobuf_messages::decode_empty_job_request(message.payload);
  if (!done) return Err(JobRequestError::invalid_job_request(done.error()));
  return JobCommand{JobCommand::ClearAll{}};
}

}  // namespace korva::probe
