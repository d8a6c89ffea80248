#pragma once

// The configuration sections that the components receive. Plain records; their defaults, serialized and
// debug forms and readers are in korvaprobe/config.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "subjects/uuid.h"

namespace korva {

// A configuration duration: whole seconds plus nanoseconds (the configuration only ever reads whole
// seconds).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Duration seconds(std::uint64_t s) { return Duration{s, 0}; }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  // The seconds as written: a remainder of half a second or more adds one.
  std::uint64_t rounded_seconds() const { return secs + (nanos >= 500'000'000 ? 1 : 0); }
  // Saturates at the largest std::chrono::seconds value.
  std::chrono::seconds to_chrono() const {
    const auto max = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs > max ? max : secs));
  }
  auto operator<=>(const Duration&) const = default;
};

// Counts of the configuration (32 bits wide, the pointer width of the target).
using Count = std::uint32_t;

namespace probe {
struct Config {
  Uuid id;
  std::string access_key;
  std::string name = "vallix-probe";
  Duration max_scheduling_delay = Duration::seconds(300);
  Duration heartbeat_interval = Duration::seconds(30);
  std::optional<Count> channel_capacity;
  bool slim = false;
};
}  // namespace probe

namespace momo_source {
struct Config {
  std::string dir = "MonitoringModules/";
  Duration timeout = Duration::seconds(1200);
  Count channel_size = 1024;  // never 0
};
}  // namespace momo_source

namespace scheduler {
struct Config {
  Count channel_size = 1024;  // never 0
};
}  // namespace scheduler

namespace publisher {
struct Config {
  Count channel_size = 1000000;            // never 0
  Count maximum_messages_per_pack = 1000;  // never 0 once loaded
  Duration retry_publication_delay = Duration::seconds(5);
};
}  // namespace publisher

namespace korvaprobe::monitoring_endpoint {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  // Dotted IPv4 or the standard IPv6 text.
  std::string text() const;
  static std::optional<IpAddress> parse(const std::string& text);
  bool operator==(const IpAddress&) const = default;
};

struct NetworkInterface {
  enum class Kind { Custom, Localhost, AllInterfaces };
  Kind kind = Kind::Localhost;
  IpAddress address;  // Custom only
  bool operator==(const NetworkInterface&) const = default;
};

struct Endpoint {
  NetworkInterface interface;
  std::uint16_t port = 23562;
};

struct Config {
  bool enable_endpoint = true;
  Endpoint endpoint;
  Duration process_check_interval = Duration::seconds(10);
};

}  // namespace korvaprobe::monitoring_endpoint
}  // namespace korva
