#pragma once

// The failure of a job request: of a command builder (job.h) or of the request handler that replies to the
// core. Its text is the whole message that reaches the core and the log; the held errors of the decoder, the
// YAML reader and the decryption never appear in it.

#include <cstdint>
#include <string>
#include <variant>

#include "protobuf_messages/decode_error.h"
#include "protobuf_messages/sensor_data_yaml.h"
#include "qel_crypto/crypto_error.h"

namespace korva::probe {

struct JobRequestError {
  enum class Kind : std::uint8_t {
    SchedulerShutDown,
    ReplyPublication,
    MissingReplySubject,
    NoProtocol,
    MissingTrigger,
    JobIdParse,
    InvalidJobRequest,
    InvalidSensorDataMessage,
    Decrypt,
    InvalidTrigger,
  };
  using Cause = std::variant<std::monostate, protobuf_messages::DecodeError, protobuf_messages::YamlError,
                             qel_crypto::CryptoError>;

  Kind kind;
  // ReplyPublication: the publish error's text; MissingReplySubject and JobIdParse: the request subject.
  std::string detail;
  // InvalidJobRequest: the decode error, if any; InvalidSensorDataMessage: the YAML reader's error;
  // Decrypt: the decryption error.
  Cause cause;

  static JobRequestError of(Kind kind) { return {kind, {}, {}}; }
  static JobRequestError with_detail(Kind kind, std::string detail) { return {kind, std::move(detail), {}}; }
  static JobRequestError invalid_job_request(Cause cause = {}) {
    return {Kind::InvalidJobRequest, {}, std::move(cause)};
  }
  static JobRequestError invalid_sensor_data(protobuf_messages::YamlError error) {
    return {Kind::InvalidSensorDataMessage, {}, std::move(error)};
  }
  static JobRequestError decrypt(qel_crypto::CryptoError error) {
    return {Kind::Decrypt, {}, std::move(error)};
  }

  // "Scheduler has shut down", "Missing trigger", "The requested job ID could not be parsed: <subject>", ...
  std::string to_string() const;
};

}  // namespace korva::probe
