/*
 * Compares, names and logs the connection events, each by visiting the NatsEvent variant. The text
 * and log visitors have one overload per alternative and no catch-all, so a new event type does
 * not compile until both handle it. Equality does have a catch-all, which needs separate care when
 * an event gains fields.
 */
#include "korvaprobe/nats/event.h"

#include <type_traits>

#include "qel_logger/event.h"

namespace korva::korvaprobe::nats {

bool operator==(const NatsEvent& a, const NatsEvent& b) {
  // Equal indexes guarantee that b holds the same alternative as a, so the std::get below cannot
  // throw.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Two SlowConsumer events for subscriptions 7 and 8 differ, while two Connected events are
        // equal because they carry nothing to compare. A new event with fields must get its own
        // branch, or it would be compared by type alone.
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

void log_nats_event(const NatsEvent& event, const Url& server_url) {
  constexpr const char* kTarget = "korvaprobe::nats";
  // The redacted form is taken once, before the visit, so no overload handles the raw URL and its
  // password.
  const std::string server = server_url.redacted_text();
  struct Log {
    // A reference to the caller's local string; it stays valid because the visitor is a temporary
    // used up within the visit.
    const std::string& server;
    void operator()(const Connected&) const {
      KORVA_INFO(kTarget, "Established connection", {"nats_server", server});
    }
    void operator()(const Disconnected&) const {
      KORVA_WARN(kTarget, "Lost connection", {"nats_server", server});
    }
    void operator()(const LameDuckMode&) const {
      KORVA_DEBUG(kTarget, "Entered 'Lame Duck' Mode", {"nats_server", server});
    }
    void operator()(const Draining&) const {
      KORVA_WARN(kTarget, "Server is draining", {"nats_server", server});
    }
    void operator()(const Closed&) const {
      KORVA_ERROR(kTarget, "Connection closed", {"nats_server", server});
    }
    // Logged at debug level, unlike the server and client errors, and with the subscription id as
    // a field of its own.
    void operator()(const SlowConsumer& e) const {
      KORVA_DEBUG(kTarget, "Detected slow consumer", {"nats_server", server},
                  {"subscription_id", e.subscription_id});
    }
    void operator()(const ServerError& e) const {
      KORVA_ERROR(kTarget, "Server error", {"nats_server", server}, {"error", e.error});
    }
    void operator()(const ClientError& e) const {
      KORVA_ERROR(kTarget, "Client error", {"nats_server", server}, {"error", e.error});
    }
  };
  std::visit(Log{server}, event);
}

}  // namespace korva::korvaprobe::nats
