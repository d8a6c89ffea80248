/*
 * Translates nats.c status codes into the client's own refusal kinds and renders the error types
 * as text. A status passes through refusal_kind for its kind and last_error_text for its
 * explanation; the debug and display functions then format the stored result without calling
 * nats.c again.
 */
#include "korvaprobe/nats/errors.h"

#include "korvaprobe/value.h"

namespace korva::korvaprobe::nats {

std::string_view refusal_kind_text(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::NotConnected:
      return "NotConnected";
    case RefusalKind::Closed:
      return "Closed";
    case RefusalKind::PayloadTooLarge:
      return "PayloadTooLarge";
    case RefusalKind::InvalidSubject:
      return "InvalidSubject";
    case RefusalKind::BufferFull:
      return "BufferFull";
    case RefusalKind::Client:
      return "Client";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new kind is not handled.
  return "Client";
}

// No status maps to NotConnected; that kind has to be set by the caller that finds no connection.
RefusalKind refusal_kind(natsStatus status) {
  switch (status) {
    case NATS_CONNECTION_CLOSED:
      return RefusalKind::Closed;
    case NATS_MAX_PAYLOAD:
      return RefusalKind::PayloadTooLarge;
    case NATS_INVALID_SUBJECT:
      return RefusalKind::InvalidSubject;
    case NATS_INSUFFICIENT_BUFFER:
      return RefusalKind::BufferFull;
    default:
      return RefusalKind::Client;
  }
}

std::string debug(const PublishError& error) {
  std::string out = "PublishError { kind: ";
  out += refusal_kind_text(error.kind);
  out += ", source: ";
  out += config::debug_quoted(error.source);
  out += " }";
  return out;
}

// The kind is left out of the text; a caller that needs it must read the field.
std::string display(const SubscribeError& error) { return error.source; }

std::string display(const JetStreamPublishError& error) {
  switch (error.kind) {
    case JetStreamErrorKind::NotConnected:
      return "JetStream publish failed: not connected";
    case JetStreamErrorKind::Send:
      return "JetStream publish failed: " + error.text;
    case JetStreamErrorKind::Timeout:
      return "JetStream publish failed: timed out waiting for the acknowledgement";
    case JetStreamErrorKind::NoResponders:
      return "JetStream publish failed: no responders (no stream for the subject)";
    case JetStreamErrorKind::Ack:
      return "JetStream publish failed: error acknowledgement " + std::to_string(error.error_code) + ": " +
             error.text;
  }
  return "JetStream publish failed";
}

// nats.c keeps its last error per thread, so call this on the thread that saw the failure, before
// another nats.c call there replaces the text. The status stored with that text is discarded; the
// caller's status serves only for the fallback, when the text is null or empty.
std::string last_error_text(natsStatus status) {
  natsStatus ignored = NATS_OK;
  const char* text = nats_GetLastError(&ignored);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(status);
}

}  // namespace korva::korvaprobe::nats
