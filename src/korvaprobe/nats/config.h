#pragma once

// The NATS section of the configuration and its value types: the server URL with its scheme check and
// the authentication methods.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/config_values.h"
#include "base/result.h"
#include "korvaprobe/url.h"
#include "korvaprobe/value.h"

namespace korva::korvaprobe::nats {

enum class NatsUrlError { Url, Schema };
std::string_view nats_url_error_text(NatsUrlError e);

// Accepts "tls://..." and "nats://..." (case-sensitive); text without "://" is taken as "tls://" + text.
Result<Url, NatsUrlError> parse_nats_url(std::string_view text);

struct UserPassword {
  std::string user;
  std::string password;
  bool operator==(const UserPassword&) const = default;
};
struct NKey {
  std::string seed;
  bool operator==(const NKey&) const = default;
};
struct CredentialsFile {
  std::string path;
  bool operator==(const CredentialsFile&) const = default;
};
using Authentication = std::variant<UserPassword, NKey, CredentialsFile>;

// The debug form; user names, passwords and seeds print as "<redacted>".
std::string authentication_debug(const Authentication& a);

// Tries the forms user/password, seed, path in this order; keys outside the form are ignored.
korvaprobe::config::ReadResult<Authentication> deserialize_authentication(const korvaprobe::config::Value& v);

namespace config {

inline constexpr std::string_view kDefaultUrl = "tls://localhost:23561";
inline constexpr std::string_view kDefaultClientName = "korvaprobe";
Url default_url();

struct Config {
  Url url = default_url();
  Authentication authentication = UserPassword{};
  Duration request_timeout = Duration::seconds(15);
  std::optional<std::string> server_ca;
  std::string client_name = std::string(kDefaultClientName);
};

// The command-line group of the NATS options.
struct AuthenticationArgs {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> seed;
  std::optional<std::string> path;
};

struct Cli {
  std::optional<Url> url;
  AuthenticationArgs authentication;
  std::optional<Duration> request_timeout;
  std::optional<std::string> server_ca;
  std::optional<std::string> client_name;
};

}  // namespace config
}  // namespace korva::korvaprobe::nats
