#pragma once

// The connection events the NATS client reports, as the rest of the probe sees them.

#include <cstdint>
#include <string>
#include <variant>

#include "korvaprobe/url.h"

namespace korva::korvaprobe::nats {

struct Connected {};
struct Disconnected {};
struct LameDuckMode {};
struct Draining {};
struct Closed {};
struct SlowConsumer {
  std::uint64_t subscription_id = 0;
};
struct ServerError {
  std::string error;
};
struct ClientError {
  std::string error;
};

using NatsEvent = std::variant<Connected, Disconnected, LameDuckMode, Draining, Closed, SlowConsumer,
                               ServerError, ClientError>;

bool operator==(const NatsEvent& a, const NatsEvent& b);

// The event's own text, e.g. "connected" or "server error: <text>".
std::string event_text(const NatsEvent& event);

// Writes the log line of one event (target korvaprobe::nats) with the field nats_server, the URL with its
// user name and password shown as "<redacted>".
void log_nats_event(const NatsEvent& event, const Url& server_url);

}  // namespace korva::korvaprobe::nats
