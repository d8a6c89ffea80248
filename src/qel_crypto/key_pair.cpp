#include "qel_crypto/key_pair.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/utf8.h"

namespace korva::qel_crypto {
namespace {

constexpr int kModulusBits = 2048;
constexpr unsigned kMaxRacers = 4;
constexpr const char* kStopped = "key generation was stopped";
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kTagSize = 16;

struct FreeContext {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, FreeContext>;

struct FreePkey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, FreePkey>;

struct FreeCipherContext {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherContext>;

// A key that is wiped when it goes out of scope.
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The text of OpenSSL's most recent error on this thread (the queue is emptied), or `fallback`.
std::string openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

Err<CryptoError> rsa_error(const char* fallback) {
  return Err(CryptoError{CryptoErrorKind::RsaError, openssl_error(fallback)});
}

Err<CryptoError> hybrid_decryption_error() {
  ERR_clear_error();
  return Err(CryptoError{CryptoErrorKind::HybridDecryptionError, {}});
}

Result<std::string, CryptoError> as_utf8(std::span<const std::uint8_t> bytes) {
  if (auto bad = utf8_valid_up_to(bytes)) {
    return Err(
        CryptoError{CryptoErrorKind::Utf8Error, "invalid utf-8 sequence from index " + std::to_string(*bad)});
  }
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string, CryptoError> aes_gcm_decrypt(std::span<const std::uint8_t> key, const Hybrid& hybrid) {
  if (hybrid.ciphertext.size() < kTagSize) return hybrid_decryption_error();
  const std::size_t body_size = hybrid.ciphertext.size() - kTagSize;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return hybrid_decryption_error();
  std::vector<std::uint8_t> plain(body_size + kTagSize);
  int written = 0;
  int final_written = 0;
  // The tag is copied because OpenSSL's control call takes a mutable pointer.
  std::uint8_t tag[kTagSize];
  std::copy(hybrid.ciphertext.end() - kTagSize, hybrid.ciphertext.end(), tag);
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(hybrid.nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), hybrid.nonce.data()) == 1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &written, hybrid.ciphertext.data(),
                        static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final_written) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return hybrid_decryption_error();
  }
  plain.resize(static_cast<std::size_t>(written + final_written));
  auto text = as_utf8(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return text;
}

// Independent key generations on several threads: the first to finish wins, the others notice it (or a stop
// request) in OpenSSL's progress callback, which aborts a generation by returning 0.
struct Race {
  std::stop_token stop;
  std::atomic<int> winner{-1};

  bool over() const { return winner.load(std::memory_order_relaxed) >= 0 || stop.stop_requested(); }

  static int keep_going(EVP_PKEY_CTX* context) {
    return static_cast<const Race*>(EVP_PKEY_CTX_get_app_data(context))->over() ? 0 : 1;
  }

  // One standard generation; racer `index` becomes the winner when its key is the first finished.
  Result<Pkey, CryptoError> run(int index) {
    if (over()) return Err(CryptoError{CryptoErrorKind::RsaError, kStopped});
    PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context) return rsa_error("could not create the key generation context");
    // OpenSSL's default public exponent is 65537 and its default prime count two.
    if (EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kModulusBits) != 1) {
      return rsa_error("could not set up the key generation");
    }
    EVP_PKEY_CTX_set_app_data(context.get(), this);
    EVP_PKEY_CTX_set_cb(context.get(), &Race::keep_going);
    EVP_PKEY* generated = nullptr;
    const bool made = EVP_PKEY_keygen(context.get(), &generated) == 1;
    Pkey key(generated);
    int none = -1;
    if (made && key && winner.compare_exchange_strong(none, index)) return key;
    // A key finished just after the winner's is dropped like an aborted one.
    if (!made && !over()) return rsa_error("key generation failed");
    ERR_clear_error();
    return Err(CryptoError{CryptoErrorKind::RsaError, kStopped});
  }
};

}  // namespace

void KeyPair::FreeKey::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<KeyPair, CryptoError> KeyPair::generate() { return generate(std::stop_token{}); }

Result<KeyPair, CryptoError> KeyPair::generate(std::stop_token stop) {
  Race race{std::move(stop)};
  const unsigned racers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRacers);
  std::vector<std::optional<Result<Pkey, CryptoError>>> outcomes(racers);
  {
    std::vector<std::jthread> others;
    for (unsigned i = 1; i < racers; ++i) {
      try {
        others.emplace_back([&race, &outcomes, i] { outcomes[i] = race.run(static_cast<int>(i)); });
      } catch (const std::system_error&) {
        break;  // fewer racers; the calling thread always takes part
      }
    }
    outcomes[0] = race.run(0);
  }  // joins the others, which the first finished key has aborted
  if (const int winner = race.winner.load(); winner >= 0) {
    return KeyPair(std::move(**outcomes[static_cast<std::size_t>(winner)]).release());
  }
  // No key: the stop, or the failure of a racer that was not aborted.
  for (const auto& outcome : outcomes) {
    if (outcome && outcome->error().detail != kStopped) return Err(outcome->error());
  }
  return Err(CryptoError{CryptoErrorKind::RsaError, kStopped});
}

std::vector<std::uint8_t> KeyPair::public_key_der() const {
  const int size = i2d_PUBKEY(key_.get(), nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_PUBKEY(key_.get(), &out);
  return der;
}

Result<std::vector<std::uint8_t>, CryptoError> KeyPair::rsa_decrypt(
    const std::vector<std::uint8_t>& block) const {
  PkeyContext context(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) {
    return rsa_error("could not set up the RSA decryption");
  }
  // RFC 8017 asks for a ciphertext of exactly the modulus size; OpenSSL would accept shorter blocks.
  if (block.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()))) {
    return Err(CryptoError{CryptoErrorKind::RsaError, "ciphertext length does not match the key size"});
  }
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &size, block.data(), block.size()) != 1) {
    return rsa_error("RSA decryption failed");
  }
  std::vector<std::uint8_t> plain(size);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, block.data(), block.size()) != 1) {
    return rsa_error("RSA decryption failed");
  }
  plain.resize(size);
  return plain;
}

Result<std::string, CryptoError> KeyPair::decrypt(const EncryptedMessage& message) const {
  if (const auto* rsa_only = std::get_if<RsaOnly>(&message.form)) {
    auto plain = rsa_decrypt(rsa_only->ciphertext);
    if (!plain) return Err(plain.error());
    const SecretBytes secret{std::move(*plain)};
    return as_utf8(secret.bytes);
  }
  const Hybrid& hybrid = std::get<Hybrid>(message.form);
  auto unwrapped = rsa_decrypt(hybrid.wrapped_key);
  if (!unwrapped) return Err(unwrapped.error());
  const SecretBytes key{std::move(*unwrapped)};
  if (key.bytes.size() != kAesKeySize) return hybrid_decryption_error();
  return aes_gcm_decrypt(key.bytes, hybrid);
}

}  // namespace korva::qel_crypto
