#include "korvaprobe/publishers.h"

#include <variant>

#include "protobuf_messages/debug_text.h"

namespace korva::korvaprobe {

asio::awaitable<bool> first_connected(runtime::WatchReceiver<nats::NatsEvent> events) {
  const auto connected = co_await events.wait_for(
      [](const nats::NatsEvent& event) { return std::holds_alternative<nats::Connected>(event); });
  co_return connected.has_value();
}

namespace nats {

std::string publish_error_debug(const PublishError& error) {
  return "PublishError { kind: " + protobuf_messages::debug_quoted(error.kind) +
         ", source: " + protobuf_messages::debug_quoted(error.source) + " }";
}

std::string publish_error_debug(const JetStreamPublishError& error) { return display(error); }

}  // namespace nats
}  // namespace korva::korvaprobe
