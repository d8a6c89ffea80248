#pragma once

// An encrypted setting value as the core sends it, in one of two forms:
//   RsaOnly: one base64 text, the RSA (PKCS#1 v1.5) ciphertext of the plain text;
//   Hybrid:  "@" wrapped-key "|" nonce "|" ciphertext, three base64 texts: the RSA-wrapped 32-byte AES key,
//            the 12-byte nonce and the AES-256-GCM ciphertext with its 16-byte tag appended.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "qel_crypto/crypto_error.h"

namespace korva::qel_crypto {

inline constexpr std::size_t kNonceSize = 12;

struct RsaOnly {
  std::vector<std::uint8_t> ciphertext;
};

struct Hybrid {
  std::vector<std::uint8_t> wrapped_key;
  std::vector<std::uint8_t> nonce;
  // The AES-GCM ciphertext followed by its authentication tag.
  std::vector<std::uint8_t> ciphertext;
};

struct EncryptedMessage {
  std::variant<RsaOnly, Hybrid> form;

  // Fails with DecodeError for invalid base64 and with HybridParsingError for a hybrid value with fewer
  // than three parts or a nonce that is not 12 bytes. Parts after the third are ignored.
  static Result<EncryptedMessage, CryptoError> parse(std::string_view text);
};

}  // namespace korva::qel_crypto
