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

std::string redact_url(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < authority_begin) return url;
  const std::size_t colon = url.find(':', authority_begin);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "<redacted>" + url.substr(at);
}

}  // namespace korva::korvaprobe::nats
