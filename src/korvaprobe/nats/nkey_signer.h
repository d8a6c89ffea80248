#pragma once

// Signs a server's nonce with the Ed25519 key of an NKey user seed.

#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace korva::korvaprobe::nats {

class NKeySigner {
 public:
  // Decodes a user seed ("SU..."); the error text says what is wrong with it.
  static Result<std::shared_ptr<const NKeySigner>, std::string> from_seed(const std::string& seed);

  ~NKeySigner();
  NKeySigner(const NKeySigner&) = delete;
  NKeySigner& operator=(const NKeySigner&) = delete;

  // The public key of the seed in its text form ("U...").
  const std::string& public_key() const { return public_key_; }
  Result<std::vector<unsigned char>, std::string> sign(const std::string& nonce) const;

 private:
  struct Key;
  NKeySigner(std::unique_ptr<Key> key, std::string public_key);
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

}  // namespace korva::korvaprobe::nats
