#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "korvaprobe/nats/nkey_signer.h"
#include "korvaprobe/nats/options.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe::nats {
namespace {

TEST(NatsOptions, DefaultPortIsAddedWhenTheUrlNamesNone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tls://localhost", "tls://localhost:23561"},
      {"tls://localhost:4222", "tls://localhost:4222"},
      {"nats://user:pw@host", "nats://user:pw@host:23561"},
      {"nats://user:pw@host:1", "nats://user:pw@host:1"},
      {"nats://[::1]", "nats://[::1]:23561"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      {"tls://host/", "tls://host:23561"},
  };
  for (const auto& [url, expected] : cases) {
    auto address = server_address(url);
    ASSERT_TRUE(address) << url;
    EXPECT_EQ(*address, expected);
  }
  EXPECT_FALSE(server_address("tls://"));
  EXPECT_FALSE(server_address("tls://user@:4222"));
}

// The seed and public key of the user in the server's published NKey authentication example.
ConnectSettings with_credentials_file(const std::filesystem::path& path) {
  ConnectSettings settings;
  settings.url = "nats://127.0.0.1:4222";
  settings.authentication = CredentialsFileAuth{path};
  return settings;
}

constexpr const char* kSeed = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
constexpr const char* kPublic = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4";

TEST(NatsOptions, NKeySeedGivesItsPublishedPublicKey) {
  auto signer = NKeySigner::from_seed(kSeed);
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ((*signer)->public_key(), kPublic);
  auto signature = (*signer)->sign("nonce");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
}

TEST(NatsOptions, MalformedSeedsAreRefused) {
  std::string bad_checksum = kSeed;
  bad_checksum.back() = bad_checksum.back() == 'A' ? 'B' : 'A';
  for (const std::string& seed : {std::string(""), std::string("not a seed"), bad_checksum,
                                  std::string(kPublic)}) {
    EXPECT_FALSE(NKeySigner::from_seed(seed)) << seed;
  }
}

TEST(NatsOptions, MissingCredentialsFileEndsTheSetUpWithTheOsError) {
  testing::TempDir dir;
  const auto path = dir.path() / "missing.creds";
  auto prepared = prepare_options(with_credentials_file(path));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, "loading creds file '" + path.string() + "': No such file or directory");
}

TEST(NatsOptions, UnusableCredentialsFileIsRefusedAtSetUp) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "no user JWT found in the credentials file"},
      {"-----BEGIN NATS USER JWT-----\neyJhbGciOi\n------END NATS USER JWT------\n",
       "no NKey user seed found in the credentials file"},
      {"-----BEGIN NATS USER JWT-----\neyJhbGciOi\n------END NATS USER JWT------\n"
       "-----BEGIN USER NKEY SEED-----\nSUNOTASEED\n------END USER NKEY SEED------\n",
       "invalid NKey seed"},
  };
  for (const auto& [content, error] : cases) {
    const auto path = dir.path() / "user.creds";
    std::ofstream(path) << content;
    auto prepared = prepare_options(with_credentials_file(path));
    ASSERT_FALSE(prepared) << content;
    EXPECT_EQ(prepared.error().text, error);
  }
}

TEST(NatsOptions, UsableCredentialsFileIsAccepted) {
  testing::TempDir dir;
  const auto path = dir.path() / "user.creds";
  std::ofstream(path) << "-----BEGIN NATS USER JWT-----\neyJhbGciOi.e30.sig\n------END NATS USER JWT------\n\n"
                         "************************* IMPORTANT *************************\n\n"
                         "-----BEGIN USER NKEY SEED-----\n"
                      << kSeed << "\n------END USER NKEY SEED------\n";
  auto prepared = prepare_options(with_credentials_file(path));
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(*prepared->user_jwt, "eyJhbGciOi.e30.sig");
  EXPECT_EQ(prepared->signer->public_key(), kPublic);
}

TEST(NatsOptions, UnreadableCaFileFailsTheSetUp) {
  testing::TempDir dir;
  ConnectSettings settings;
  settings.url = "tls://localhost";
  settings.server_ca = dir.path() / "none.pem";
  auto prepared = prepare_options(settings);
  EXPECT_FALSE(prepared);
}

}  // namespace
}  // namespace korva::korvaprobe::nats
