// A create request whose secret value cannot be decrypted: every kind of failure gets the one reply
// "Failed to decrypt", and neither the value nor the cryptography's own detail reaches the log.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "probe_actor_support.h"
#include "qel_crypto/test_encryption.h"

namespace korva::testing {
namespace {

namespace enc = encryption;

// RSA without padding: the block comes back unchanged on decryption, so its (invalid) PKCS#1 padding is
// refused every time.
std::string badly_padded(const Bytes& public_der) {
  auto key = enc::parse_public_key(public_der);
  std::unique_ptr<EVP_PKEY_CTX, enc::PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(context.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING), 1);
  // Block type 1 (signatures) where decryption wants type 2.
  Bytes block(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  std::size_t size = block.size();
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &size, block.data(), block.size()), 1);
  out.resize(size);
  return enc::base64(out);
}

std::string bad_tag(const Bytes& public_der) {
  auto parts = enc::hybrid_parts(public_der, enc::bytes_of("tagged secret"));
  parts.ciphertext.back() ^= 0x01;
  return parts.text();
}

struct Failure {
  const char* name;
  std::function<std::string(const Bytes& public_der)> value;
};

const Failure kFailures[] = {
    {"bad padding", badly_padded},
    {"bad tag", bad_tag},
    {"bad base64", [](const Bytes&) { return std::string("bm90IGJhc2U2NCE*"); }},
    {"bad base64 in a hybrid part",
     [](const Bytes& der) {
       auto parts = enc::hybrid_parts(der, enc::bytes_of("x"));
       return "@" + enc::base64(parts.wrapped_key) + "|%%%%|" + enc::base64(parts.ciphertext);
     }},
    {"plain text not UTF-8",
     [](const Bytes& der) {
       return enc::base64(enc::evp_rsa_encrypt(der, {0xC3, 0x28}));
     }},
    {"hybrid plain text not UTF-8",
     [](const Bytes& der) {
       return enc::hybrid_parts(der, {'o', 'k', 0xFF, 0xFE}).text();
     }},
    {"hybrid with two parts", [](const Bytes& der) { return "@" + enc::rsa_only_text(der, "k") + "|AAAA"; }},
    {"RSA block too short", [](const Bytes&) { return enc::base64(Bytes(100, 0x42)); }},
    {"wrapped key of 16 bytes", [](const Bytes& der) { return enc::hybrid_parts(der, {'x'}, 16).text(); }},
    {"nonce of 8 bytes", [](const Bytes& der) { return enc::hybrid_parts(der, {'x'}, 32, 8).text(); }},
};

// What the cryptography says about the failure of this kind of value, learnt from a key pair of the test's
// own: the detail and the debug form of the error.
std::vector<std::string> crypto_texts(const Failure& failure) {
  static const auto* reference = new qel_crypto::KeyPair(std::move(*qel_crypto::KeyPair::generate()));
  ::zephon::SensorDataMessage data;
  (*data.mutable_passwords())["secret"] = failure.value(reference->public_key_der());
  auto decrypted = momo::SensorSettings::decrypt(std::move(data), *reference);
  EXPECT_FALSE(decrypted) << "the value decrypts";
  if (decrypted) return {};
  std::vector<std::string> texts{decrypted.error().debug()};
  if (!decrypted.error().detail.empty()) texts.push_back(decrypted.error().detail);
  return texts;
}

// Whether the event's message or one of its fields holds the text.
bool mentions(const CapturedEvent& event, const std::string& text) {
  if (event.message.find(text) != std::string::npos) return true;
  for (const auto& [name, value] : event.fields) {
    if (value.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ProbeDecryption, EveryKindOfFailureGetsTheSameReplyAndLeavesNoTraceInTheLog) {
  NatsServer server;
  ProbeUnderTest probe(server);
  TestCore& core = probe.core();
  const Bytes expected = {0x12, 0x15, 0x0A, 0x11, 'F', 'a', 'i', 'l', 'e', 'd',  ' ', 't',
                          'o',  ' ',  'd',  'e',  'c', 'r', 'y', 'p', 't', 0x10, 0x02};
  for (std::uint32_t version : {3u, 5u}) {
    core.ask(probe.subject("info"), info_body(version));
    ASSERT_TRUE(probe.next_command());
    for (const Failure& failure : kFailures) {
      SCOPED_TRACE(std::string(failure.name) + ", version " + std::to_string(version));
      const std::string value = failure.value(probe.public_key());
      const std::size_t mark = probe.mark();
      const Bytes body = create_body_with_password(version, value);
      EXPECT_EQ(core.ask(probe.subject("jobs.sensor7.create"), body).payload, expected);
      EXPECT_TRUE(probe.queued_commands().empty());

      const auto texts = crypto_texts(failure);
      ASSERT_FALSE(texts.empty());
      for (const auto& event : probe.events_since(mark)) {
        EXPECT_FALSE(mentions(event, value)) << "the value in: " << event.message;
        if (event.level < Level::Info) continue;
        for (const auto& text : texts)
          EXPECT_FALSE(mentions(event, text)) << text << " in: " << event.message;
      }
      EXPECT_EQ(with_message(probe.events_since(mark), "", Level::Error).size(), 1u) << "the handler's line";
    }
  }
}

}  // namespace
}  // namespace korva::testing
