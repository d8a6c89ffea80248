#pragma once

// Turns the NATS settings into nats.c options: transport security, trust root, authentication, names.

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "korvaprobe/nats/config.h"
#include "korvaprobe/nats/errors.h"
#include "korvaprobe/url.h"
#include "qel_crypto/nkey.h"

namespace korva::korvaprobe::nats {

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
  std::shared_ptr<const qel_crypto::nkey::KeyPair> signer;
  // The user JWT of a credentials file; referenced by the options.
  std::shared_ptr<const std::string> user_jwt;
};

// The address for nats.c: scheme, user information, host and port, the port 23561 when the URL names none.
Result<std::string, SetupError> server_address(const Url& url);

Result<PreparedOptions, SetupError> prepare_options(const config::Config& settings);

}  // namespace korva::korvaprobe::nats
