/*
 * Builds the nats.c options from the settings: server address, authentication, client name,
 * reconnect policy and TLS. prepare_options runs the steps in turn and stops at the first failure,
 * returning it as a SetupError. nats.c receives bare pointers to the signer and the JWT for its
 * callbacks, so PreparedOptions owns both and must live as long as the options are used. TLS trust
 * also depends on a per-thread flag, which the replacement for an OpenSSL function at the end
 * reads.
 */
#include "korvaprobe/nats/options.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace korva::korvaprobe::nats {
namespace {

// nats.c builds its TLS context with SSL_CTX_set_default_verify_paths(), which adds the system trust store
// beside a CA file loaded later. When a CA file is configured it must be the only trust root, and nats.c
// offers no way to reach its context, so the call is intercepted (this definition takes precedence over
// libssl's for every library of the process) and skipped while this thread sets up such options.
thread_local bool t_without_default_trust = false;

// Sets the flag for its own lifetime, so that every way out of the scope clears it. The destructor
// writes false instead of restoring the earlier value, so guards must not be nested; a copy would
// clear the flag too early, hence no copying. Other threads keep their default trust meanwhile,
// because the flag is thread-local.
class WithoutDefaultTrust {
 public:
  WithoutDefaultTrust() { t_without_default_trust = true; }
  ~WithoutDefaultTrust() { t_without_default_trust = false; }
  WithoutDefaultTrust(const WithoutDefaultTrust&) = delete;
  WithoutDefaultTrust& operator=(const WithoutDefaultTrust&) = delete;
};

// Call it directly on the result of a nats.c function, on the same thread: the explanation comes
// from that thread's last error.
Result<void, SetupError> check(natsStatus status) {
  if (status == NATS_OK) return {};
  return Err(SetupError{last_error_text(status)});
}

// nats.c releases what the callbacks hand it with free(), so the copy must come from malloc, as
// strdup's does. Null means out of memory.
char* copy_for_nats(const std::string& text) { return ::strdup(text.c_str()); }

// Called by nats.c when the server asks for a signed nonce. The closure is the KeyPair owned by
// PreparedOptions; the signature buffer passes to nats.c, which frees it.
natsStatus sign_nonce(char** custom_error, unsigned char** signature, int* signature_length,
                      const char* nonce, void* closure) {
  const auto* signer = static_cast<const qel_crypto::nkey::KeyPair*>(closure);
  auto signed_nonce = signer->sign(nonce);
  if (!signed_nonce) {
    *custom_error = copy_for_nats(signed_nonce.error());
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(signed_nonce->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, signed_nonce->data(), signed_nonce->size());
  *signature_length = static_cast<int>(signed_nonce->size());
  return NATS_OK;
}

natsStatus hand_out_jwt(char** user_jwt, char** /*custom_error*/, void* closure) {
  *user_jwt = copy_for_nats(*static_cast<const std::string*>(closure));
  return *user_jwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
}

struct Credentials {
  std::string jwt;
  std::string seed;
};

// A credentials file holds armoured blocks; the first is the user JWT, the second the user's NKey seed.
Result<Credentials, SetupError> parse_credentials(const std::string& text) {
  std::vector<std::string> blocks;
  std::istringstream lines(text);
  std::string line;
  bool in_block = false;
  while (std::getline(lines, line)) {
    // Files with CRLF line ends leave a '\r' that would otherwise become part of the JWT or seed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // Trims blanks at both ends: for "  ab " first is 2 and the last non-blank is at 3, so 2
    // characters are kept.
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    if (line.rfind("-----BEGIN", 0) == 0) {
      in_block = true;
    } else if (line.find("END") != std::string::npos && line.rfind("---", 0) == 0) {
      // Three leading dashes are enough here, so END lines with five or six both match. Leaving
      // the block matters when it was empty: otherwise the text after it would be taken as its
      // content.
      in_block = false;
    } else if (in_block) {
      // Only the first non-blank line of a block counts; in_block is cleared at once, so a value
      // wrapped over several lines would be cut to its first.
      blocks.push_back(line);
      in_block = false;
    }
  }
  if (blocks.empty()) return Err(SetupError{"no user JWT found in the credentials file"});
  if (blocks.size() < 2) return Err(SetupError{"no NKey user seed found in the credentials file"});
  return Credentials{blocks[0], blocks[1]};
}

// A credentials file holds two short blocks; anything beyond this is not one.
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// The file's bytes, or the operating system's error (a directory gives "Is a directory").
Result<std::string, std::string> read_credentials(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  // Created after the check above, so close() never gets a negative descriptor and every later
  // return closes the file.
  const FileCloser closer{fd};
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return content;
    // A signal interrupted the read before any data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string(std::strerror(errno)));
    // Tested before appending, so content never outgrows the limit: 65536 bytes pass, one more is
    // refused. This also ends the reading of an endless source such as a device.
    if (content.size() + static_cast<std::size_t>(n) > kMaxCredentialsBytes) {
      return Err(std::string("larger than 64 KiB"));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::shared_ptr<const qel_crypto::nkey::KeyPair>, SetupError> signer_from_seed(
    const std::string& seed) {
  auto key_pair = qel_crypto::nkey::KeyPair::from_seed(seed);
  if (!key_pair) return Err(SetupError{"invalid NKey seed: " + key_pair.error()});
  return std::make_shared<const qel_crypto::nkey::KeyPair>(std::move(*key_pair));
}

Result<void, SetupError> apply_credentials_file(natsOptions* options, const std::string& path,
                                                PreparedOptions& prepared) {
  auto content = read_credentials(path);
  if (!content) return Err(SetupError{"loading creds file '" + path + "': " + content.error()});
  auto credentials = parse_credentials(*content);
  if (!credentials) return Err(credentials.error());
  auto signer = signer_from_seed(credentials->seed);
  if (!signer) return Err(signer.error());
  // Stored in prepared before the pointers go to nats.c. Both objects live on the heap behind
  // shared_ptr, so the pointers stay valid when PreparedOptions itself is moved.
  prepared.signer = *signer;
  prepared.user_jwt = std::make_shared<const std::string>(credentials->jwt);
  // The casts only satisfy the C interface's void*; both callbacks turn the closure back into a
  // pointer to const.
  return check(natsOptions_SetUserCredentialsCallbacks(
      options, hand_out_jwt, const_cast<std::string*>(prepared.user_jwt.get()), sign_nonce,
      const_cast<qel_crypto::nkey::KeyPair*>(prepared.signer.get())));
}

Result<void, SetupError> apply_authentication(natsOptions* options, const Authentication& auth,
                                              PreparedOptions& prepared) {
  if (const auto* up = std::get_if<UserPassword>(&auth)) {
    return check(natsOptions_SetUserInfo(options, up->user.c_str(), up->password.c_str()));
  }
  if (const auto* nkey = std::get_if<NKey>(&auth)) {
    auto signer = signer_from_seed(nkey->seed);
    if (!signer) return Err(signer.error());
    prepared.signer = *signer;
    // The server is told the public key and checks the signed nonce against it, so key and signer
    // must come from the same seed.
    return check(natsOptions_SetNKey(options, prepared.signer->public_key().c_str(), sign_nonce,
                                     const_cast<qel_crypto::nkey::KeyPair*>(prepared.signer.get())));
  }
  // The other two alternatives have been ruled out, so std::get cannot throw.
  return apply_credentials_file(options, std::get<CredentialsFile>(auth).path, prepared);
}

Result<void, SetupError> apply_transport_security(natsOptions* options, const config::Config& settings) {
  // Declared at function level so that the guard, once set, also covers the natsOptions_SetSecure
  // call. Without a configured CA it stays empty and the system trust store is used.
  std::optional<WithoutDefaultTrust> only_configured_roots;
  if (settings.server_ca) {
    only_configured_roots.emplace();
    auto loaded = check(natsOptions_LoadCATrustedCertificates(options, settings.server_ca->c_str()));
    if (!loaded) return loaded;
  }
  // nats.c would talk in clear to a plain server on a tls:// URL: ask for TLS explicitly.
  if (settings.url.scheme == "tls") return check(natsOptions_SetSecure(options, true));
  return {};
}

}  // namespace

// The result carries the password in clear, so it is not for log lines. A user without a password
// gives "user@", and a password without a user ":password@".
Result<std::string, SetupError> server_address(const Url& url) {
  if (url.host.empty()) return Err(SetupError{"the URL names no host"});
  std::string address = url.scheme + "://";
  if (!url.username.empty() || url.password) {
    address += url.username;
    if (url.password) address += ":" + *url.password;
    address += "@";
  }
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 4222
  // becomes "[::1]:4222".
  address += url.host_kind == Url::HostKind::Ipv6 ? "[" + url.host + "]" : url.host;
  address += ":" + std::to_string(url.port ? *url.port : kDefaultNatsPort);
  return address;
}

Result<PreparedOptions, SetupError> prepare_options(const config::Config& settings) {
  PreparedOptions prepared;
  auto address = server_address(settings.url);
  if (!address) return Err(address.error());
  prepared.server_url = *address;
  prepared.request_timeout = settings.request_timeout.to_chrono();

  natsOptions* raw = nullptr;
  if (auto created = check(natsOptions_Create(&raw)); !created) return Err(created.error());
  // Handed to prepared at once, so that the early returns below do not leave the options without
  // an owner.
  prepared.options.reset(raw);
  natsOptions* options = prepared.options.get();

  if (auto r = apply_authentication(options, settings.authentication, prepared); !r) return Err(r.error());
  if (auto r = check(natsOptions_SetName(options, settings.client_name.c_str())); !r) return Err(r.error());
  if (auto r = check(natsOptions_SetURL(options, prepared.server_url.c_str())); !r) return Err(r.error());
  // Reconnect for ever; the first connect is retried by the supervisor, which sees every failure.
  if (auto r = check(natsOptions_SetMaxReconnect(options, -1)); !r) return Err(r.error());
  if (auto r = apply_transport_security(options, settings); !r) return Err(r.error());
  return prepared;
}

}  // namespace korva::korvaprobe::nats

// Name, signature and C linkage must match OpenSSL's exactly, or calls would not resolve to this
// definition.
extern "C" int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  // 1 is OpenSSL's success value, so the caller carries on with a context to which no default
  // roots were added.
  if (korva::korvaprobe::nats::t_without_default_trust) return 1;
  using Fn = int (*)(SSL_CTX*);
  // RTLD_NEXT finds the next definition after this one; a call by name would come back here for
  // ever. The lookup runs once, and if it finds nothing the function returns 0, OpenSSL's failure
  // value.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "SSL_CTX_set_default_verify_paths"));
  return real != nullptr ? real(ctx) : 0;
}
