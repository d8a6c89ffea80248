/*
 * Turns the text of an encrypted setting value into bytes sorted by form, without decrypting
 * anything. A leading '@' selects the hybrid path, which splits the rest at '|' and decodes three
 * parts in order; other text is decoded whole as one RSA block. Both paths go through decode, so
 * bad base64 comes out as DecodeError.
 */
#include "qel_crypto/encrypted_message.h"

#include "qel_crypto/base64.h"

namespace korva::qel_crypto {
namespace {

// Splits the rest of a hybrid value at every '|'.
std::vector<std::string_view> split_encrypted_parts(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t bar = rest.find('|');
    // Without a bar, substr(0, npos) takes all that is left, so even an empty rest yields one part
    // and parse_hybrid can read parts[0] unchecked.
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    rest.remove_prefix(bar + 1);
  }
}

Result<std::vector<std::uint8_t>, CryptoError> decode(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return Err(CryptoError{CryptoErrorKind::DecodeError, bytes.error().to_string()});
  return std::move(*bytes);
}

Err<CryptoError> parsing_error() { return Err(CryptoError{CryptoErrorKind::HybridParsingError, {}}); }

Result<EncryptedMessage, CryptoError> parse_hybrid(std::string_view rest) {
  const std::vector<std::string_view> parts = split_encrypted_parts(rest);
  Hybrid hybrid;
  // Each part is checked for presence and decoded before the next one is looked at.
  auto wrapped_key = decode(parts[0]);
  if (!wrapped_key) return Err(wrapped_key.error());
  hybrid.wrapped_key = std::move(*wrapped_key);

  if (parts.size() < 2) return parsing_error();
  auto nonce = decode(parts[1]);
  if (!nonce) return Err(nonce.error());
  // The empty text is valid base64, so "@||" gets past the key and fails here with 0 bytes instead
  // of 12.
  if (nonce->size() != kNonceSize) return parsing_error();
  hybrid.nonce = std::move(*nonce);

  if (parts.size() < 3) return parsing_error();
  auto ciphertext = decode(parts[2]);
  if (!ciphertext) return Err(ciphertext.error());
  hybrid.ciphertext = std::move(*ciphertext);
  return EncryptedMessage{std::move(hybrid)};
}

}  // namespace

Result<EncryptedMessage, CryptoError> EncryptedMessage::parse(std::string_view text) {
  if (text.starts_with('@')) return parse_hybrid(text.substr(1));
  auto bytes = decode(text);
  if (!bytes) return Err(bytes.error());
  return EncryptedMessage{RsaOnly{std::move(*bytes)}};
}

}  // namespace korva::qel_crypto
