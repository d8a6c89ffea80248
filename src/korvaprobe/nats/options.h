#pragma once

// Turns the NATS settings into nats.c options: transport security, trust root, authentication, names.

#include <nats/nats.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvaprobe/nats/nkey_signer.h"
#include "runtime/result.h"

namespace korva::korvaprobe::nats {

// What the set-up needs of the NATS settings.
struct UserPasswordAuth {
  std::string user;
  std::string password;
};
struct NKeyAuth {
  std::string seed;
};
struct CredentialsFileAuth {
  std::filesystem::path path;
};
using ConnectAuth = std::variant<UserPasswordAuth, NKeyAuth, CredentialsFileAuth>;

struct ConnectSettings {
  std::string url;  // scheme nats or tls
  ConnectAuth authentication = UserPasswordAuth{};
  std::chrono::seconds request_timeout{15};
  std::optional<std::filesystem::path> server_ca;
  std::string client_name = "korvaprobe";
};

// The failure of the set-up; its text is shown inside "Could not set up NATS (...)".
struct SetupError {
  std::string text;
};

// The port used when the URL names none.
inline constexpr int kDefaultNatsPort = 23561;

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

// The nats.c options with everything their callbacks point to.
struct PreparedOptions {
  OptionsPtr options;
  // The address handed to nats.c: the URL with the default port added where it had none.
  std::string server_url;
  std::chrono::seconds request_timeout{15};
  // Signs server nonces for NKey and credentials-file authentication; referenced by the options.
  std::shared_ptr<const NKeySigner> signer;
  // The user JWT of a credentials file; referenced by the options.
  std::shared_ptr<const std::string> user_jwt;
};

// "tls://host" -> "tls://host:23561"; user information and an explicit port are kept, a path is dropped.
Result<std::string, SetupError> server_address(const std::string& url);

Result<PreparedOptions, SetupError> prepare_options(const ConnectSettings& settings);

// nats.c's explanation of its last failure on this thread, or the status text.
std::string last_error_text(natsStatus status);

}  // namespace korva::korvaprobe::nats
