/*
 * Creates Ed25519 key pairs, converts them to and from checksummed base32 text, and signs with
 * them. generate and from_seed both end by deriving the public key from the 32 seed bytes, so a
 * returned pair has matching halves. The text forms share encode_with_crc, and from_seed undoes
 * what seed() writes. kTypes ties each type to its name and letter for parsing and printing alike.
 * No OpenSSL key is kept: sign rebuilds one from the seed on each call.
 */
#include "qel_crypto/nkey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>

namespace korva::qel_crypto::nkey {
namespace {

// Base32 takes five bits per character, so the value 18 in the top five bits makes 'S' the first
// character; the low three bits stay free for the start of the type prefix.
constexpr std::uint8_t kSeedPrefix = 18 << 3;  // 'S'
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct TypeInfo {
  KeyPairType type;
  std::string_view name;
  char letter;
};
constexpr TypeInfo kTypes[] = {
    {KeyPairType::Server, "SERVER", 'N'},     {KeyPairType::Cluster, "CLUSTER", 'C'},
    {KeyPairType::Operator, "OPERATOR", 'O'}, {KeyPairType::Account, "ACCOUNT", 'A'},
    {KeyPairType::User, "USER", 'U'},         {KeyPairType::Module, "MODULE", 'M'},
    {KeyPairType::Service, "SERVICE", 'V'},   {KeyPairType::Curve, "CURVE", 'X'},
};

// The letter's alphabet index goes into the top five bits, so base32 prints that letter first: 'U'
// is 20, giving the byte 160.
std::uint8_t prefix_byte(KeyPairType type) {
  return static_cast<std::uint8_t>((prefix_letter(type) - 'A') << 3);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey private_key(const std::array<std::uint8_t, 32>& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Appends the checksum low byte first, the order from_seed reads it in. A public key is 1 + 32 + 2
// = 35 bytes or 56 characters, a seed 2 + 32 + 2 = 36 bytes or 58 characters.
std::string encode_with_crc(std::vector<std::uint8_t> raw) {
  const std::uint16_t crc = crc16(raw.data(), raw.size());
  raw.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  return base32_encode(raw.data(), raw.size());
}

// Accepts upper-case letters and 2 to 7 only. Bits that do not fill a last byte are dropped: 58
// characters carry 290 bits, which give 36 bytes and leave 2 bits over.
Result<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return Err(std::string("invalid base32 character"));
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

KeyPairType key_pair_type_from_text(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const TypeInfo& t : kTypes) {
    if (t.name == upper) return t.type;
  }
  return KeyPairType::Module;
}

char prefix_letter(KeyPairType type) {
  for (const TypeInfo& t : kTypes) {
    if (t.type == type) return t.letter;
  }
  return 'M';
}

std::string base32_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Old bits fall off the top of the buffer harmlessly, because at most 12 bits are still unread
    // at this point.
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Pads the last group with zero bits on the right: 36 bytes are 288 bits, so 3 remain and are
  // shifted left by 2.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Bitwise CRC starting from zero, high bit first: when the top bit is set, the shift is followed
// by an xor with 0x1021. Changing any of this would make existing seed texts fail the checksum.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(data[i]) << 8));
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

Result<KeyPair, std::string> KeyPair::generate(KeyPairType type) {
  KeyPair kp;
  kp.type_ = type;
  if (RAND_bytes(kp.seed_.data(), static_cast<int>(kp.seed_.size())) != 1) {
    return Err(std::string("could not read from the random source"));
  }
  Pkey key = private_key(kp.seed_);
  std::size_t len = kp.public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.public_.data(), &len) != 1 || len != 32) {
    return Err(std::string("could not derive the Ed25519 public key"));
  }
  return kp;
}

Result<KeyPair, std::string> KeyPair::from_seed(std::string_view seed_text) {
  auto raw = base32_decode(seed_text);
  if (!raw) return Err(raw.error());
  if (raw->size() != 36) return Err(std::string("invalid seed length"));
  const std::uint16_t expected = crc16(raw->data(), 34);
  const std::uint16_t found = static_cast<std::uint16_t>((*raw)[34] | ((*raw)[35] << 8));
  if (expected != found) return Err(std::string("invalid seed checksum"));
  if (((*raw)[0] & 0xF8) != kSeedPrefix) return Err(std::string("the text is not a seed"));
  // Joins the type prefix that seed() split over two bytes. For Curve, 'X' is 23 and its prefix
  // 184, stored as 144 | 5 = 149 and 24 << 3 = 192; here 5 << 5 = 160 and 192 >> 3 = 24 give 184
  // again.
  const auto type_byte = static_cast<std::uint8_t>((((*raw)[0] & 0x07) << 5) | (((*raw)[1] & 0xF8) >> 3));
  KeyPair kp;
  bool known = false;
  for (const TypeInfo& t : kTypes) {
    if (prefix_byte(t.type) == type_byte) {
      kp.type_ = t.type;
      known = true;
    }
  }
  if (!known) return Err(std::string("invalid seed prefix"));
  std::copy(raw->begin() + 2, raw->begin() + 34, kp.seed_.begin());
  Pkey key = private_key(kp.seed_);
  std::size_t len = kp.public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.public_.data(), &len) != 1 || len != 32) {
    return Err(std::string("could not derive the Ed25519 public key"));
  }
  return kp;
}

std::string KeyPair::public_key() const {
  std::vector<std::uint8_t> raw{prefix_byte(type_)};
  raw.insert(raw.end(), public_.begin(), public_.end());
  return encode_with_crc(std::move(raw));
}

std::string KeyPair::seed() const {
  const std::uint8_t p = prefix_byte(type_);
  // The top three bits of the prefix follow the five bits of 'S', and the other five open the
  // second byte, so the second character of the text is the type letter.
  std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(kSeedPrefix | (p >> 5)),
                                static_cast<std::uint8_t>((p & 31) << 3)};
  raw.insert(raw.end(), seed_.begin(), seed_.end());
  return encode_with_crc(std::move(raw));
}

Result<std::vector<std::uint8_t>, std::string> KeyPair::sign(std::string_view data) const {
  Pkey key = private_key(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument must be null and the data goes through the
  // one-shot EVP_DigestSign.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Err(std::string("could not set up Ed25519 signing"));
  }
  std::vector<std::uint8_t> signature(64);
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Err(std::string("Ed25519 signing failed"));
  }
  signature.resize(len);
  return signature;
}

Result<std::vector<std::uint8_t>, std::string> sign_nonce(std::string_view seed_text,
                                                          std::string_view nonce) {
  auto kp = KeyPair::from_seed(seed_text);
  if (!kp) return Err(kp.error());
  return kp->sign(nonce);
}

}  // namespace korva::qel_crypto::nkey
