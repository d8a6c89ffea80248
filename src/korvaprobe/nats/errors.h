#pragma once

// The errors of the NATS client's requests, each a kind with a fixed text and the client's explanation.

#include <nats/nats.h>

#include <string>
#include <string_view>

namespace korva::korvaprobe::nats {

// Why the client refused a publish or a subscription.
enum class RefusalKind {
  NotConnected,     // there is no connection to the server yet
  Closed,           // the connection is closed
  PayloadTooLarge,  // larger than the server's maximum payload
  InvalidSubject,   // the subject is empty or malformed
  BufferFull,       // the buffer for messages published while reconnecting is full
  Client,           // any other refusal of the client; source tells which
};

// The kind's own name, e.g. "PayloadTooLarge".
std::string_view refusal_kind_text(RefusalKind kind);
// The kind of a nats.c status other than NATS_OK.
RefusalKind refusal_kind(natsStatus status);

struct PublishError {
  RefusalKind kind;
  std::string source;  // the client's explanation
};

// The debug form: PublishError { kind: <kind>, source: "<source>" }.
std::string debug(const PublishError& error);

struct SubscribeError {
  RefusalKind kind;
  std::string source;
};

// The client's explanation.
std::string display(const SubscribeError& error);

enum class JetStreamErrorKind {
  NotConnected,  // there is no connection to send on
  Send,          // the client could not send the message
  Timeout,       // no acknowledgement within the wait
  NoResponders,  // nothing answered: no stream takes the subject
  Ack,           // the acknowledgement reports an error
};

struct JetStreamPublishError {
  JetStreamErrorKind kind;
  std::string text;
  int error_code = 0;  // the JetStream error code of an Ack error
};

std::string display(const JetStreamPublishError& error);

// nats.c's explanation of its last failure on this thread, or the status text.
std::string last_error_text(natsStatus status);

}  // namespace korva::korvaprobe::nats
