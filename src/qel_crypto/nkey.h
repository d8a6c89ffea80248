#pragma once

// NKeys: Ed25519 key pairs whose seed and public key are written as base32 text (RFC 4648 alphabet, no
// padding) of prefix bytes, the 32 key bytes and a CRC-16 checksum. Used by generate-nkey and by the NATS
// authentication, which signs the server's nonce with the seed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korva::qel_crypto::nkey {

// The key-pair types with their public-key prefix letter.
enum class KeyPairType { Server, Cluster, Operator, Account, User, Module, Service, Curve };

// Upper-cases the text and compares it with the eight type names; anything else selects Module.
KeyPairType key_pair_type_from_text(std::string_view text);
// The prefix letter of the public key: N, C, O, A, U, M, V, X.
char prefix_letter(KeyPairType type);

class KeyPair {
 public:
  // A new key pair: 32 bytes from the cryptographically secure random source are the Ed25519 seed.
  static Result<KeyPair, std::string> generate(KeyPairType type);
  // Reads a seed text ("S" followed by the type letter, 58 characters).
  static Result<KeyPair, std::string> from_seed(std::string_view seed_text);

  KeyPairType type() const { return type_; }
  std::string public_key() const;  // 56 characters
  std::string seed() const;        // 58 characters
  // The Ed25519 signature (64 bytes) of the data.
  Result<std::vector<std::uint8_t>, std::string> sign(std::string_view data) const;

 private:
  KeyPairType type_ = KeyPairType::User;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

// Signs the nonce with the seed text (the NATS NKey challenge).
Result<std::vector<std::uint8_t>, std::string> sign_nonce(std::string_view seed_text, std::string_view nonce);

// Exposed for tests of the encoding.
std::string base32_encode(const std::uint8_t* data, std::size_t size);
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);

}  // namespace korva::qel_crypto::nkey
