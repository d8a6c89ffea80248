#pragma once

// The monitoring endpoint section of the configuration: whether the endpoint runs, where it listens and how
// often the process information is refreshed. Plain records with their defaults; the program's configuration
// reader fills them, following the descriptions beside them (base/fields.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/config_values.h"
#include "base/fields.h"

namespace korva::korvaprobe::monitoring_endpoint {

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

struct InterfaceRule {};  // localhost, allinterfaces or an IP address

inline auto describe(std::type_identity<Endpoint>) {
  using namespace base::fields;
  return record<Endpoint>("Endpoint", field("interface", &Endpoint::interface, InterfaceRule{}),
                          field("port", &Endpoint::port, Port{}));
}
inline auto describe(std::type_identity<Config>) {
  using namespace base::fields;
  return record<Config>("Config", field("enable_endpoint", &Config::enable_endpoint, Flag{}),
                        field("endpoint", &Config::endpoint, Record{}),
                        field("process_check_interval", &Config::process_check_interval, Seconds{}));
}

}  // namespace korva::korvaprobe::monitoring_endpoint
