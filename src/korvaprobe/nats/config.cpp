/*
 * Turns configured text into the value types of the NATS settings: a server URL limited to two
 * schemes, and one of three authentication methods, chosen by which keys a map holds. Bad input
 * comes back as an error value, while a built-in default URL that does not parse aborts the
 * program.
 */
#include "korvaprobe/nats/config.h"

namespace korva::korvaprobe::nats {

std::string_view nats_url_error_text(NatsUrlError e) {
  return e == NatsUrlError::Url ? "The given URL is not valid"
                                : "The given schema is not supported, only 'nats' and 'tls' are supported";
}

Result<Url, NatsUrlError> parse_nats_url(std::string_view text) {
  const std::size_t sep = text.find("://");
  std::string full;
  if (sep == std::string_view::npos) {
    full = "tls://" + std::string(text);
  } else {
    const bool tls = sep == 3 && text.substr(0, 3) == "tls";
    const bool nats = sep == 4 && text.substr(0, 4) == "nats";
    if (!tls && !nats) return Err(NatsUrlError::Schema);
    full = std::string(text);
  }
  auto url = Url::parse(full);
  if (!url) return Err(NatsUrlError::Url);
  return *url;
}

std::string authentication_debug(const Authentication& a) {
  if (std::holds_alternative<UserPassword>(a))
    return "UserPassword { user: \"<redacted>\", password: \"<redacted>\" }";
  if (std::holds_alternative<NKey>(a)) return "NKey { nkey: \"<redacted>\" }";
  return "CredentialsFile { path: " + korvaprobe::config::debug_quoted(std::get<CredentialsFile>(a).path) +
         " }";
}

korvaprobe::config::ReadResult<Authentication> deserialize_authentication(
    const korvaprobe::config::Value& v) {
  const korvaprobe::config::Map* m = v.map();
  // A missing key, a value that is not text and a v that is not a map all look the same here: the
  // form does not match and the next one is tried.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!m) return std::nullopt;
    auto it = m->find(key);
    if (it == m->end() || !it->second.text()) return std::nullopt;
    return *it->second.text();
  };
  // Both keys are needed. A map with user and seed but no password therefore ends up as an NKey.
  if (auto user = text_of("user"), password = text_of("password"); user && password) {
    return Authentication(UserPassword{*user, *password});
  }
  if (auto seed = text_of("seed")) return Authentication(NKey{*seed});
  if (auto path = text_of("path")) return Authentication(CredentialsFile{*path});
  return Err(
      korvaprobe::config::ReadError::msg("data did not match any variant of untagged enum Authentication"));
}

namespace config {

Url default_url() {
  auto url = Url::parse(kDefaultUrl);
  // The built-in text is valid; failing here is a defect of the program.
  if (!url) std::abort();
  return *url;
}

}  // namespace config
}  // namespace korva::korvaprobe::nats
