#pragma once

// The failure of key generation, of parsing an encrypted setting value and of decrypting it. It has no
// display text of its own: callers report "Failed to decrypt" or "Could not set up cryptography"; the
// variant names appear only in debug output.

#include <string>
#include <string_view>

namespace korva::qel_crypto {

enum class CryptoErrorKind {
  // Key generation or an RSA decryption failed (wrong key, wrong length, bad padding).
  RsaError,
  // A base64 text is invalid.
  DecodeError,
  // The decrypted bytes are not valid UTF-8.
  Utf8Error,
  // A hybrid value has fewer than three parts, or its nonce is not 12 bytes.
  HybridParsingError,
  // The unwrapped AES key is not 32 bytes, or AES-GCM authentication failed.
  HybridDecryptionError,
  // Kept for completeness of the error set; the probe only decrypts and never produces it.
  HybridEncryptionError,
};

// "RsaError", "DecodeError", ...
std::string_view crypto_error_name(CryptoErrorKind kind);

struct CryptoError {
  CryptoErrorKind kind;
  // The inner error of RsaError, DecodeError and Utf8Error; empty for the others.
  std::string detail;

  // The variant name, with the inner error in parentheses where there is one: RsaError("...").
  std::string debug() const;

  bool operator==(const CryptoError&) const = default;
};

}  // namespace korva::qel_crypto
