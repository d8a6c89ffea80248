// Values are encrypted here without the code under test: the RSA-only form with the openssl command line,
// the hybrid form with OpenSSL's EVP calls made directly (the command line has no AES-GCM).

#include "qel_crypto/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qel_crypto/test_encryption.h"
#include "support/temp_dir.h"

namespace korva::qel_crypto {
namespace {

using namespace korva::testing::encryption;

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // command opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// RSA-only form by the openssl command line: pkeyutl with PKCS#1 v1.5 padding, for the given DER public key.
std::string cli_rsa_only(const Bytes& public_der, const Bytes& plain) {
  testing::TempDir dir;
  write_file(dir.path() / "public.der", public_der);
  write_file(dir.path() / "plain", plain);
  const std::string command = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" +
                              (dir.path() / "public.der").string() +
                              "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + (dir.path() / "plain").string() +
                              "' -out '" + (dir.path() / "cipher").string() + "'";
  // A non-zero exit status is recorded together with the command, and the function goes on, so the
  // caller's own checks may fail as well.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return base64(read_file(dir.path() / "cipher"));
}

// Generating RSA keys is slow, so the whole suite shares two pairs. Tests encrypt for key_pair_
// and decrypt with it; other_ supplies a public key that does not match.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto generated = KeyPair::generate();
    ASSERT_TRUE(generated.ok());
    key_pair_ = new KeyPair(std::move(*generated));
    auto other = KeyPair::generate();
    ASSERT_TRUE(other.ok());
    other_ = new KeyPair(std::move(*other));
  }
  static void TearDownTestSuite() {
    delete key_pair_;
    delete other_;
  }

  static Result<std::string, CryptoError> decrypt_text(const KeyPair& key_pair, std::string_view text) {
    auto message = EncryptedMessage::parse(text);
    // Errors from parsing and from decrypting come out in the same form, so the tests compare the
    // kind without knowing which stage failed.
    if (!message) return Err(message.error());
    return key_pair.decrypt(*message);
  }

  static std::optional<CryptoErrorKind> failure(const KeyPair& key_pair, std::string_view text) {
    auto result = decrypt_text(key_pair, text);
    // An unexpected success becomes nullopt, which equals no error kind, so the comparison in the
    // test fails without reading a missing error.
    if (result) return std::nullopt;
    return result.error().kind;
  }

  // GoogleTest makes a new fixture object for each test, so the shared pairs have to be static.
  static KeyPair* key_pair_;
  static KeyPair* other_;
};

KeyPair* KeyPairTest::key_pair_ = nullptr;
KeyPair* KeyPairTest::other_ = nullptr;

TEST_F(KeyPairTest, PublicKeyIsA2048BitSubjectPublicKeyInfoWithExponent65537) {
  const Bytes der = key_pair_->public_key_der();
  // The size follows from the DER parts: 4 bytes of outer header, 15 of algorithm, 5 of bit string
  // header, 4 of inner header, 261 for the modulus with its leading zero byte, and 5 for the
  // exponent.
  EXPECT_EQ(der.size(), 294u);
  auto key = parse_public_key(der);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* exponent = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, so the test owns it and frees it
  // below.
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  // rsaEncryption with NULL parameters, right after the outer and algorithm sequence headers.
  const Bytes algorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                           0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  // The outer header is 30 82 01 22, four bytes for a content length of 290, so the algorithm
  // starts at offset 4.
  EXPECT_TRUE(std::equal(algorithm.begin(), algorithm.end(), der.begin() + 4));
  EXPECT_NE(der, other_->public_key_der()) << "every generation makes a new key";
}

TEST_F(KeyPairTest, RsaOnlyValueFromTheCommandLineDecrypts) {
  // C3 A4 is one two-byte UTF-8 character, which shows that text beyond ASCII passes the UTF-8
  // check unchanged.
  const std::string plain = "s3cr3t p\xC3\xA4sswort";
  auto result = decrypt_text(*key_pair_, cli_rsa_only(key_pair_->public_key_der(), bytes_of(plain)));
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(*result, plain);
}

TEST_F(KeyPairTest, RsaOnlyValueOfTheLargestSizeDecrypts) {
  // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, which leaves 245 for the
  // plain text.
  const std::string plain(245, 'x');
  auto result = decrypt_text(*key_pair_, cli_rsa_only(key_pair_->public_key_der(), bytes_of(plain)));
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(*result, plain);
}

TEST_F(KeyPairTest, HybridValueDecryptsAndIgnoresPartsAfterTheThird) {
  std::string plain;
  // This gives 3090 bytes, far more than one RSA block can hold.
  for (int i = 0; i < 200; ++i) plain += "long secret " + std::to_string(i) + " ";
  const HybridParts parts = hybrid_parts(key_pair_->public_key_der(), bytes_of(plain));
  for (const std::string& text : {parts.text(), parts.text() + "|ignored|also ignored"}) {
    auto result = decrypt_text(*key_pair_, text);
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(*result, plain);
  }
}

TEST_F(KeyPairTest, EmptyHybridPlainTextDecrypts) {
  auto result = decrypt_text(*key_pair_, hybrid_parts(key_pair_->public_key_der(), {}).text());
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(*result, "");
}

TEST_F(KeyPairTest, ValuesForAnotherKeyPairFailWithRsaError) {
  const Bytes der = other_->public_key_der();
  // Both forms begin with an RSA decryption, so a wrong private key is reported as RsaError in the
  // hybrid form too, not as HybridDecryptionError.
  EXPECT_EQ(failure(*key_pair_, cli_rsa_only(der, bytes_of("secret"))), CryptoErrorKind::RsaError);
  EXPECT_EQ(failure(*key_pair_, hybrid_parts(der, bytes_of("secret")).text()), CryptoErrorKind::RsaError);
}

TEST_F(KeyPairTest, TamperedHybridValuesFailWithHybridDecryptionError) {
  const Bytes der = key_pair_->public_key_der();
  const HybridParts good = hybrid_parts(der, bytes_of("a secret value"));
  HybridParts flipped_body = good;
  flipped_body.ciphertext[0] ^= 0x01;
  HybridParts flipped_tag = good;
  // The 16-byte GCM tag stands at the end of the ciphertext, so changing the last byte damages the
  // tag and leaves the encrypted text as it was.
  flipped_tag.ciphertext.back() ^= 0x80;
  HybridParts other_nonce = good;
  other_nonce.nonce[5] ^= 0x01;
  HybridParts shorter_than_tag = good;
  // 15 bytes are one short of a tag, so there is nothing to split into text and tag.
  shorter_than_tag.ciphertext.resize(15);
  HybridParts tag_only = good;
  // Keeps the last 16 bytes. The tag is well formed, but it was computed over a text that is now
  // gone, unlike the tag of a value whose plain text is empty.
  tag_only.ciphertext.erase(tag_only.ciphertext.begin(), tag_only.ciphertext.end() - 16);
  const HybridParts short_key = hybrid_parts(der, bytes_of("secret"), 16);
  const HybridParts long_key = hybrid_parts(der, bytes_of("secret"), 33);
  // The list type is spelled out because the addresses mix const and non-const pointers, from
  // which the element type cannot be deduced.
  for (const HybridParts* parts : std::initializer_list<const HybridParts*>{
           &flipped_body, &flipped_tag, &other_nonce, &shorter_than_tag, &tag_only, &short_key, &long_key}) {
    auto result = decrypt_text(*key_pair_, parts->text());
    ASSERT_FALSE(result.ok()) << parts->text();
    EXPECT_EQ(result.error().kind, CryptoErrorKind::HybridDecryptionError) << parts->text();
    // The debug text is the bare variant name for all these values, so it does not tell which part
    // was wrong.
    EXPECT_EQ(result.error().debug(), "HybridDecryptionError");
  }
}

TEST_F(KeyPairTest, TruncatedAndMalformedFieldsFailWithTheirErrors) {
  const Bytes der = key_pair_->public_key_der();
  const HybridParts good = hybrid_parts(der, bytes_of("secret"));
  const std::string key64 = base64(good.wrapped_key), nonce64 = base64(good.nonce),
                    body64 = base64(good.ciphertext);
  std::string rsa_only = cli_rsa_only(der, bytes_of("secret"));
  // A 256-byte block leaves one byte over after groups of three, hence two padding signs. The
  // check makes sure that stripping them below really changes the text.
  ASSERT_TRUE(key64.ends_with("=="));
  std::string without_padding = key64;
  while (without_padding.back() == '=') without_padding.pop_back();
  // 255 bytes are still valid base64, so this case gets past decoding and fails in the RSA step
  // for being one byte shorter than the modulus.
  Bytes truncated_block(good.wrapped_key.begin(), good.wrapped_key.end() - 1);

  // A leading @ selects the hybrid form, whose parts are separated by |. Nonces of 11, 13 and 0
  // bytes are parsing errors although their base64 is valid. Dropping one character from a field
  // leaves a length that is not a multiple of four, which is a decode error.
  const std::pair<std::string, CryptoErrorKind> cases[] = {
      {"@", CryptoErrorKind::HybridParsingError},
      {"@" + key64, CryptoErrorKind::HybridParsingError},
      {"@" + key64 + "|" + nonce64, CryptoErrorKind::HybridParsingError},
      {"@" + key64 + "|" + base64(random_bytes(11)) + "|" + body64, CryptoErrorKind::HybridParsingError},
      {"@" + key64 + "|" + base64(random_bytes(13)) + "|" + body64, CryptoErrorKind::HybridParsingError},
      {"@" + key64 + "|" + "|" + body64, CryptoErrorKind::HybridParsingError},
      {"@" + key64.substr(1) + "|" + nonce64 + "|" + body64, CryptoErrorKind::DecodeError},
      {"@" + key64 + "|" + nonce64 + "\n|" + body64, CryptoErrorKind::DecodeError},
      {"@" + key64 + "|" + nonce64 + "|" + body64.substr(0, body64.size() - 1), CryptoErrorKind::DecodeError},
      // A base64 error in an early part wins over a missing later part.
      {"@" + key64 + " ", CryptoErrorKind::DecodeError},
      {without_padding, CryptoErrorKind::DecodeError},
      {rsa_only.substr(0, 100) + "\n" + rsa_only.substr(100), CryptoErrorKind::DecodeError},
      {"not base64 at all", CryptoErrorKind::DecodeError},
      {"", CryptoErrorKind::RsaError},
      {base64(truncated_block), CryptoErrorKind::RsaError},
      {base64(Bytes(256, 0xFF)), CryptoErrorKind::RsaError},  // above the modulus
      {"@" + base64(truncated_block) + "|" + nonce64 + "|" + body64, CryptoErrorKind::RsaError},
  };
  for (const auto& [text, kind] : cases) {
    auto result = decrypt_text(*key_pair_, text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind, kind) << text << " gave " << result.error().debug();
  }
}

TEST_F(KeyPairTest, NonUtf8PlainTextFailsWithUtf8Error) {
  const Bytes der = key_pair_->public_key_der();
  const Bytes bad = {0xFF};
  // The tool needs just the public key, so the test proves agreement with an independent
  // encryption and not merely with this code's own.
  const Bytes cut = {'o', 'k', 0xE2, 0x82};
  // FF cannot occur in UTF-8 at all, while E2 82 opens a three-byte character whose last byte is
  // missing. Both forms must check the decrypted bytes, so each text is tried in each form.
  for (const std::string& text : {cli_rsa_only(der, bad), hybrid_parts(der, bad).text(),
                                  cli_rsa_only(der, cut), hybrid_parts(der, cut).text()}) {
    auto result = decrypt_text(*key_pair_, text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind, CryptoErrorKind::Utf8Error);
    EXPECT_TRUE(result.error().debug().starts_with("Utf8Error(\"invalid utf-8 sequence from index "))
        << result.error().debug();
  }
}

// The plain text of `plain` encrypted in the hybrid form for the key pair's own public key.
Result<std::string, CryptoError> round_trip(const KeyPair& key_pair, const std::string& plain) {
  // Encrypting with the exported public key and decrypting with the private one shows that both
  // halves belong together.
  auto message = EncryptedMessage::parse(hybrid_parts(key_pair.public_key_der(), bytes_of(plain)).text());
  if (!message) return Err(message.error());
  return key_pair.decrypt(*message);
}

std::size_t thread_count() {
  // On Linux this directory has one entry for each thread of the process, so the count includes
  // the threads a generation starts.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The racing threads are joined before the generation returns; the kernel may list an ended thread for a
// moment after its join.
bool threads_fall_back_to(std::size_t count) {
  // The steady clock is not moved by changes of the system time. After ten seconds the wait gives
  // up, so a leaked thread fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The stop tests compare the whole error with this value, because the kind alone would not tell a
// stop from another RsaError.
const CryptoError kStopped{CryptoErrorKind::RsaError, "key generation was stopped"};

TEST(KeyPairGeneration, RacedKeysAreWholeDistinctAndDecryptWhatTheirPublicKeysEncrypt) {
  // Counted before the first generation, so it serves as the baseline to which the count must
  // return after each round.
  const std::size_t threads = thread_count();
  std::vector<Bytes> seen;
  for (int i = 0; i < 3; ++i) {
    auto key_pair = KeyPair::generate();
    ASSERT_TRUE(key_pair.ok()) << key_pair.error().debug();
    EXPECT_TRUE(threads_fall_back_to(threads));
    const Bytes der = key_pair->public_key_der();
    EXPECT_EQ(der.size(), 294u);
    // Looks for the new key among those of the earlier rounds before adding it.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), der), 0);
    seen.push_back(der);
    auto plain = round_trip(*key_pair, "secret " + std::to_string(i));
    ASSERT_TRUE(plain.ok()) << plain.error().debug();
    EXPECT_EQ(*plain, "secret " + std::to_string(i));
  }
}

TEST(KeyPairGeneration, AStopRequestedBeforeTheStartGivesTheStopErrorAndNoKey) {
  std::stop_source source;
  // The token is already stopped when the generation receives it, so no timing is involved here.
  source.request_stop();
  auto result = KeyPair::generate(source.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kStopped);
}

TEST(KeyPairGeneration, AStopDuringTheRaceAbortsItOrLeavesAWholeKeyAndEndsEveryThread) {
  const std::size_t threads = thread_count();
  int stopped = 0;
  // The delays run from 0 to 50 milliseconds, so that stops can fall before, during or after the
  // search for a key.
  for (const auto delay :
       {std::chrono::microseconds(0), std::chrono::microseconds(500), std::chrono::microseconds(2000),
        std::chrono::microseconds(10000), std::chrono::microseconds(50000)}) {
    SCOPED_TRACE(delay.count());
    std::stop_source source;
    std::optional<Result<KeyPair, CryptoError>> result;
    // The optional starts empty and is filled in place by the thread. Reading it is sound after
    // the join, which orders the write before the read.
    std::thread generating([&] { result.emplace(KeyPair::generate(source.get_token())); });
    std::this_thread::sleep_for(delay);
    source.request_stop();
    // No assertion that could return stands between the start of the thread and this join;
    // destroying a joinable thread would end the program.
    generating.join();
    ASSERT_TRUE(result.has_value());
    // Either outcome is valid, since the key may be finished before the stop is noticed. A key
    // that does come out must be usable, which the round trip checks.
    if (result->ok()) {
      auto plain = round_trip(**result, "whole");
      ASSERT_TRUE(plain.ok()) << plain.error().debug();
      EXPECT_EQ(*plain, "whole");
    } else {
      EXPECT_EQ(result->error(), kStopped);
      ++stopped;
    }
    EXPECT_TRUE(threads_fall_back_to(threads));
  }
  // A generation needs tens of milliseconds of work at the very least, so the earliest stops come before
  // any key is finished: without the abort all of them would end with a key.
  EXPECT_GE(stopped, 2);
}

TEST(CryptoError, DebugFormNamesTheVariantAndItsInnerError) {
  EXPECT_EQ((CryptoError{CryptoErrorKind::HybridParsingError, {}}).debug(), "HybridParsingError");
  // The inner text is quoted, and quotes within it are escaped with a backslash. A variant without
  // inner text, as above, prints its name alone.
  EXPECT_EQ((CryptoError{CryptoErrorKind::DecodeError, "invalid \"x\""}).debug(),
            "DecodeError(\"invalid \\\"x\\\"\")");
}

}  // namespace
}  // namespace korva::qel_crypto
