#pragma once

// The probe's RSA-2048 key pair: generated at every start, held in memory only, never written anywhere. Its
// public key goes to the core, which encrypts secret setting values for it.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "qel_crypto/crypto_error.h"
#include "qel_crypto/encrypted_message.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korva::qel_crypto {

class KeyPair {
 public:
  // A 2048-bit key with two primes and the public exponent 65537 from the operating system's random source.
  // Fails with RsaError only when the random source or the key generation fails.
  //
  // The time a random prime search takes varies widely, so min(cores, 4) independent standard generations
  // race on as many threads (the calling one among them); the first key finished is kept, the others are
  // aborted through OpenSSL's progress callback and every thread is joined before this returns.
  static Result<KeyPair, CryptoError> generate();
  // The same, abandoned when `stop` is requested before a key is finished: then RsaError "key generation was
  // stopped", within one prime candidate test of the request. Never a partly made key.
  static Result<KeyPair, CryptoError> generate(std::stop_token stop);

  // The public key as a DER SubjectPublicKeyInfo (rsaEncryption, NULL parameters): 294 bytes.
  std::vector<std::uint8_t> public_key_der() const;

  // The plain text of a value encrypted for this key pair.
  //   RsaOnly: RSAES-PKCS1-v1_5 of the whole block (RsaError), then UTF-8 (Utf8Error).
  //   Hybrid:  RSAES-PKCS1-v1_5 of the wrapped key (RsaError), which must be 32 bytes; AES-256-GCM with the
  //            nonce, empty associated data and the last 16 bytes as the tag (HybridDecryptionError); then
  //            UTF-8 (Utf8Error).
  Result<std::string, CryptoError> decrypt(const EncryptedMessage& message) const;

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const;
  };
  explicit KeyPair(EVP_PKEY* key) : key_(key) {}

  Result<std::vector<std::uint8_t>, CryptoError> rsa_decrypt(const std::vector<std::uint8_t>& block) const;

  std::unique_ptr<EVP_PKEY, FreeKey> key_;
};

}  // namespace korva::qel_crypto
