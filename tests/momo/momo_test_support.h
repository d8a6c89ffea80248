#pragma once

// What the momo tests share: a module callback that keeps every message with its module index (modules call
// it from any thread), and one key pair per test process.

#include <cstdint>
#include <mutex>
#include <vector>

#include "korva/momo_c_api.h"
#include "qel_crypto/key_pair.h"

namespace korva::momo::testing {

struct CallbackCall {
  std::uint64_t module_index;
  std::vector<std::uint8_t> bytes;
};

class CallbackLog {
 public:
  static CallbackLog& instance() {
    static CallbackLog log;
    return log;
  }
  static void callback(std::uint64_t module_index, const std::uint8_t* message, std::size_t length) {
    std::vector<std::uint8_t> bytes;
    if (length > 0) bytes.assign(message, message + length);
    std::lock_guard lock(instance().mutex_);
    instance().calls_.push_back({module_index, std::move(bytes)});
  }

  std::vector<CallbackCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CallbackCall> calls_;
};

inline constexpr MomoCallback kCallback = &CallbackLog::callback;

inline const qel_crypto::KeyPair& key_pair() {
  static const qel_crypto::KeyPair* pair =
      new qel_crypto::KeyPair(std::move(*qel_crypto::KeyPair::generate()));
  return *pair;
}

}  // namespace korva::momo::testing
