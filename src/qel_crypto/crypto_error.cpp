/*
 * Renders a CryptoError as debug text: the variant name, then the quoted detail when there is one.
 */
#include "qel_crypto/crypto_error.h"

namespace korva::qel_crypto {

std::string_view crypto_error_name(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::RsaError:
      return "RsaError";
    case CryptoErrorKind::DecodeError:
      return "DecodeError";
    case CryptoErrorKind::Utf8Error:
      return "Utf8Error";
    case CryptoErrorKind::HybridParsingError:
      return "HybridParsingError";
    case CryptoErrorKind::HybridDecryptionError:
      return "HybridDecryptionError";
    case CryptoErrorKind::HybridEncryptionError:
      return "HybridEncryptionError";
  }
  // Reached only by a value outside the enumerators, since each of them has a case above.
  return "CryptoError";
}

std::string CryptoError::debug() const {
  std::string text(crypto_error_name(kind));
  if (detail.empty()) return text;
  text += "(\"";
  for (char c : detail) {
    // A backslash goes before quotes and backslashes, so a detail of a"b appears as a\"b.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\")";
  return text;
}

}  // namespace korva::qel_crypto
