#pragma once

// URL parsing after the WHATWG URL Standard for the URLs this program meets: a scheme followed by "//" and
// an authority (the NATS server URLs), with path, query and fragment. Schemes outside the standard's
// special list keep an opaque host, as the standard says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korva::korvaprobe {

struct Url {
  enum class HostKind { Domain, Ipv6 };
  std::string scheme;
  bool cannot_be_a_base = false;
  std::string username;
  std::optional<std::string> password;
  std::optional<HostKind> host_kind;
  std::string host;  // serialized host; for Ipv6 without the brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static Result<Url, std::string> parse(std::string_view text);
  // The serialization under the URL Standard (parsing it again gives the same URL).
  std::string text() const;
  // The serialization with user name and password shown as "<redacted>".
  std::string redacted_text() const;
  // The record form of debug output; a password (and a user name, which may carry a token) prints as
  // "<redacted>".
  std::string debug() const;

  bool operator==(const Url&) const = default;
};

}  // namespace korva::korvaprobe
