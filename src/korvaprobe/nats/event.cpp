#include "korvaprobe/nats/event.h"

#include <type_traits>

namespace korva::korvaprobe::nats {

bool operator==(const NatsEvent& a, const NatsEvent& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, SlowConsumer>) {
          return x.subscription_id == y.subscription_id;
        } else if constexpr (std::is_same_v<T, ServerError> || std::is_same_v<T, ClientError>) {
          return x.error == y.error;
        } else {
          return true;
        }
      },
      a);
}

std::string event_text(const NatsEvent& event) {
  struct Text {
    std::string operator()(const Connected&) const { return "connected"; }
    std::string operator()(const Disconnected&) const { return "disconnected"; }
    std::string operator()(const LameDuckMode&) const { return "lame duck mode detected"; }
    std::string operator()(const Draining&) const { return "draining"; }
    std::string operator()(const Closed&) const { return "closed"; }
    std::string operator()(const SlowConsumer& e) const {
      return "slow consumers for subscription " + std::to_string(e.subscription_id);
    }
    std::string operator()(const ServerError& e) const { return "server error: " + e.error; }
    std::string operator()(const ClientError& e) const { return "client error: " + e.error; }
  };
  return std::visit(Text{}, event);
}

}  // namespace korva::korvaprobe::nats
