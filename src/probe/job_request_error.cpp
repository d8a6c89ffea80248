/*
 * Gives each failure kind its fixed text; three kinds append `detail`, and `cause` is not read
 * here, which keeps inner errors out of the reply.
 */
#include "probe/job_request_error.h"

namespace korva::probe {

std::string JobRequestError::to_string() const {
  switch (kind) {
    case Kind::SchedulerShutDown:
      return "Scheduler has shut down";
    case Kind::ReplyPublication:
      return "NATS reply publication failed: (" + detail + ")";
    case Kind::MissingReplySubject:
      return "Missing reply subject: " + detail;
    case Kind::NoProtocol:
      return "No protocol set";
    case Kind::MissingTrigger:
      return "Missing trigger";
    case Kind::JobIdParse:
      return "The requested job ID could not be parsed: " + detail;
    case Kind::InvalidJobRequest:
      return "Received invalid job request";
    case Kind::InvalidSensorDataMessage:
      return "Invalid sensor data message";
    case Kind::Decrypt:
      return "Failed to decrypt";
    case Kind::InvalidTrigger:
      return "Invalid trigger (only interval supported)";
  }
  // Reached only when `kind` holds a value outside the enumerators. The switch has no default, so
  // compilers can warn about a new kind without a case.
  return "Received invalid job request";
}

}  // namespace korva::probe
