/*
 * Builds encrypted setting texts that a test can hand to the code it checks. For the hybrid form a
 * random AES key and nonce are drawn, the key is encrypted with RSA, the plain text is encrypted
 * with the AES key, and the three results are joined as base64. The RSA-only form encrypts the
 * plain text directly, so it suits short values. OpenSSL failures are recorded as non-fatal gtest
 * expectations, so a helper carries on after one and its caller sees the failure in the test
 * result.
 */
#pragma once

// Encryption of setting values for tests, with OpenSSL's EVP calls made directly (not through qel_crypto):
// RSA PKCS#1 v1.5 for a DER public key, AES-256-GCM with the tag appended, and the two value forms.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korva::testing::encryption {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string base64(const Bytes& bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize below
  // drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// OpenSSL objects must go back through their own free functions, so each owning pointer in this
// header names a deleter like this one.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

inline std::unique_ptr<EVP_PKEY, PkeyFree> parse_public_key(const Bytes& der) {
  // d2i_PUBKEY moves this pointer past the bytes it consumed, which is why a separate variable is
  // passed and then compared with the end of the input.
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the SubjectPublicKeyInfo";
  return key;
}

inline Bytes evp_rsa_encrypt(const Bytes& public_der, const Bytes& plain) {
  auto key = parse_public_key(public_der);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(context.get()), 1);
  // The padding can be set only after the init call, and it must precede both encrypt calls
  // because it takes part in the operation. PKCS#1 v1.5 uses at least 11 bytes, so a 2048-bit key
  // takes at most 256 - 11 = 245 bytes of plain text.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
  std::size_t size = 0;
  // With a null output the call only reports the largest size needed. The second call writes the
  // data and sets `size` to the real length, hence the final resize.
  EXPECT_EQ(EVP_PKEY_encrypt(context.get(), nullptr, &size, plain.data(), plain.size()), 1);
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &size, plain.data(), plain.size()), 1);
  out.resize(size);
  return out;
}

// AES-256-GCM ciphertext with its 16-byte tag appended.
inline Bytes evp_gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 16);
  int n = 0, final_n = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce is read. The later init reads 32 key bytes whatever `key.size()` says, so
  // callers must supply that many.
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), out.data() + n, &final_n), 1);
  // The tag exists only after the final step. It goes right behind the ciphertext, which in GCM is
  // as long as the plain text.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + final_n), 1);
  out.resize(static_cast<std::size_t>(n + final_n) + 16);
  return out;
}

inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// Keeps the parts separate until `text` joins them, so a test can replace one of them first. The
// base64 alphabet contains neither '@' nor '|', so the markers cannot occur inside a part.
struct HybridParts {
  Bytes wrapped_key, nonce, ciphertext;

  std::string text() const {
    return "@" + base64(wrapped_key) + "|" + base64(nonce) + "|" + base64(ciphertext);
  }
};

inline HybridParts hybrid_parts(const Bytes& public_der, const Bytes& plain, std::size_t key_size = 32,
                                std::size_t nonce_size = 12) {
  const Bytes key = random_bytes(key_size);
  const Bytes nonce = random_bytes(nonce_size);
  // A short key cannot drive AES-256; the cipher text is then made with a padded copy of it.
  Bytes aes_key = key;
  // A 16-byte key gets 16 zero bytes appended, a 40-byte key is cut to 32, and the default size
  // stays unchanged. The RSA step below still encrypts `key` at its requested length.
  aes_key.resize(32);
  return {evp_rsa_encrypt(public_der, key), nonce, evp_gcm_encrypt(aes_key, nonce, plain)};
}

// The RSA-only form of `plain` for the key.
inline std::string rsa_only_text(const Bytes& public_der, std::string_view plain) {
  return base64(evp_rsa_encrypt(public_der, bytes_of(plain)));
}

// The hybrid form of `plain` for the key.
inline std::string hybrid_text(const Bytes& public_der, std::string_view plain) {
  return hybrid_parts(public_der, bytes_of(plain)).text();
}

}  // namespace korva::testing::encryption
