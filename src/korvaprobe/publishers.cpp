/*
 * Turns the NATS client's event channel into a yes-or-no start signal and gives its publish errors
 * a text form for logging.
 */
#include "korvaprobe/publishers.h"

#include <variant>

namespace korva::korvaprobe {

asio::awaitable<bool> first_connected(runtime::WatchReceiver<nats::NatsEvent> events) {
  const auto connected = co_await events.wait_for(
      [](const nats::NatsEvent& event) { return std::holds_alternative<nats::Connected>(event); });
  co_return connected.has_value();
}

namespace nats {

std::string publish_error_debug(const PublishError& error) { return debug(error); }

// JetStream errors are logged in their display form.
std::string publish_error_debug(const JetStreamPublishError& error) { return display(error); }

}  // namespace nats
}  // namespace korva::korvaprobe
