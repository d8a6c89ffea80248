/*
 * Decodes a base32 NKey seed into an Ed25519 private key, derives the matching public key text,
 * and signs nonces with the key through OpenSSL. Creation goes through from_seed, which checks
 * length, checksum and prefix before OpenSSL sees the bytes, so a finished signer holds a usable
 * key. The key does not change afterwards, and every signature uses a context of its own.
 */
#include "korvaprobe/nats/nkey_signer.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korva::korvaprobe::nats {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr unsigned kSeedPrefix = 18u << 3;  // 'S'

// Each character adds 5 bits, and a byte is taken off the top once 8 have gathered. Old bits
// shifted out of buffer do no harm, since only the low bits are read. Lower case and '=' padding
// are refused; fewer than 8 bits left at the end are dropped.
std::optional<std::vector<unsigned char>> base32_decode(const std::string& text) {
  std::vector<unsigned char> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* pos = std::char_traits<char>::find(kBase32Alphabet, 32, c);
    if (pos == nullptr) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(pos - kBase32Alphabet);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFFu));
    }
  }
  return out;
}

std::string base32_encode(const std::vector<unsigned char>& data) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31u]);
    }
  }
  // Left-over bits are padded with zeros on the right: one byte gives one full character, then its
  // last 3 bits shifted by 2.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31u]);
  return out;
}

// CRC-16/XMODEM, stored little-endian after the key bytes.
std::uint16_t crc16(const unsigned char* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

void append_crc(std::vector<unsigned char>& bytes) {
  const std::uint16_t crc = crc16(bytes.data(), bytes.size());
  bytes.push_back(static_cast<unsigned char>(crc & 0xFFu));
  bytes.push_back(static_cast<unsigned char>(crc >> 8));
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. EVP_PKEY_free accepts null, so a Key
// whose creation failed can be destroyed too.
struct NKeySigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

NKeySigner::NKeySigner(std::unique_ptr<Key> key, std::string public_key)
    : key_(std::move(key)), public_key_(std::move(public_key)) {}

// Must stay in this file, where Key is a complete type that the unique_ptr can delete.
NKeySigner::~NKeySigner() = default;

Result<std::shared_ptr<const NKeySigner>, std::string> NKeySigner::from_seed(const std::string& seed) {
  const auto raw = base32_decode(seed);
  if (!raw || raw->size() != 36) return Err(std::string("invalid NKey seed"));
  // The 36 bytes are 2 of prefix, 32 of seed and 2 of checksum, low byte first; the checksum
  // covers the first 34.
  const std::uint16_t stored = static_cast<std::uint16_t>((*raw)[34] | ((*raw)[35] << 8));
  if (crc16(raw->data(), 34) != stored) return Err(std::string("invalid NKey seed checksum"));
  if (((*raw)[0] & 0xF8u) != kSeedPrefix) return Err(std::string("invalid NKey seed prefix"));
  // The key type straddles two bytes: 3 bits from the first, 5 from the second. For a seed
  // starting "SU" they are 0x95 and 0x00, which gives 5 << 5 = 160 = 20 << 3, and 20 is the index
  // of 'U' in the alphabet.
  const unsigned type = (((*raw)[0] & 0x07u) << 5) | (((*raw)[1] & 0xF8u) >> 3);

  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data() + 2, 32);
  if (key->pkey == nullptr) return Err(std::string("invalid NKey seed"));
  // One type byte and 32 key bytes; with the checksum that makes 35 bytes, or exactly 56
  // characters without padding.
  std::vector<unsigned char> pub(33);
  std::size_t pub_len = 32;
  pub[0] = static_cast<unsigned char>(type);
  if (EVP_PKEY_get_raw_public_key(key->pkey, pub.data() + 1, &pub_len) != 1 || pub_len != 32) {
    return Err(std::string("invalid NKey seed"));
  }
  append_crc(pub);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const NKeySigner>(new NKeySigner(std::move(key), base32_encode(pub)));
}

Result<std::vector<unsigned char>, std::string> NKeySigner::sign(const std::string& nonce) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Err(std::string("out of memory"));
  std::vector<unsigned char> signature(64);
  std::size_t length = signature.size();
  // Ed25519 hashes internally: the digest argument must be null and the message has to be signed
  // in one call.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length,
                                 reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Err(std::string("signing the server nonce failed"));
  signature.resize(length);
  return signature;
}

}  // namespace korva::korvaprobe::nats
