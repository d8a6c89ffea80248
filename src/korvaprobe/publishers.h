#pragma once

// The two publisher kinds over the probe's NATS client, and the start signal of the publishers: the first
// Connected event of the latest-event channel.

#include <asio/awaitable.hpp>
#include <string>

#include "korvaprobe/nats/client.h"
#include "publisher/publisher.h"
#include "runtime/watch.h"

namespace korva::korvaprobe {

using FastlaneKind = publisher::NatsPublisher<nats::Client>;
using JobDataKind = publisher::JetStreamPublisher<nats::Client>;

// True at the first Connected event (at once when the latest event is one); false when the sender is gone.
asio::awaitable<bool> first_connected(runtime::WatchReceiver<nats::NatsEvent> events);

namespace nats {

// The debug forms of the client's publish errors, as the publishers log them ("Publication failed").
std::string publish_error_debug(const PublishError& error);
std::string publish_error_debug(const JetStreamPublishError& error);

}  // namespace nats
}  // namespace korva::korvaprobe
