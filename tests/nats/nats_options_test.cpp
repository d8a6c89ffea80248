#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/nats_client_support.h"
#include "korvaprobe/nats/options.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe::nats {
namespace {

using korva::testing::settings_for;

TEST(NatsOptions, DefaultPortIsAddedWhenTheUrlNamesNone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tls://localhost", "tls://localhost:23561"},
      {"localhost", "tls://localhost:23561"},
      {"tls://localhost:4222", "tls://localhost:4222"},
      {"nats://user:pw@host", "nats://user:pw@host:23561"},
      {"nats://user:pw@host:1", "nats://user:pw@host:1"},
      {"nats://[::1]", "nats://[::1]:23561"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      {"tls://host/", "tls://host:23561"},
  };
  for (const auto& [url, expected] : cases) {
    auto address = server_address(settings_for(url).url);
    ASSERT_TRUE(address) << url;
    EXPECT_EQ(*address, expected);
  }
}

// The seed and public key of the user in the server's published NKey authentication example.
constexpr const char* kSeed = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
constexpr const char* kPublic = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4";

TEST(NatsOptions, NKeySeedSignsAsItsPublicKey) {
  auto prepared = prepare_options(settings_for("nats://127.0.0.1:4222", NKey{kSeed}));
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(prepared->signer->public_key(), kPublic);
  auto bad = prepare_options(settings_for("nats://127.0.0.1:4222", NKey{"SUNOTASEED"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("invalid NKey seed: ", 0), 0u) << bad.error().text;
}

TEST(NatsOptions, UnreadableCredentialsFileEndsTheSetUpWithTheOsError) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "a-directory.creds");
  std::ofstream(dir.path() / "huge.creds") << std::string(65 * 1024, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.creds", "No such file or directory"},
      {"a-directory.creds", "Is a directory"},
      {"huge.creds", "larger than 64 KiB"},
  };
  for (const auto& [name, error] : cases) {
    const auto path = (dir.path() / name).string();
    auto prepared = prepare_options(settings_for("nats://127.0.0.1:4222", CredentialsFile{path}));
    ASSERT_FALSE(prepared) << name;
    EXPECT_EQ(prepared.error().text, "loading creds file '" + path + "': " + error);
  }
}

TEST(NatsOptions, UnusableCredentialsFileIsRefusedAtSetUp) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "no user JWT found in the credentials file"},
      {"-----BEGIN NATS USER JWT-----\neyJhbGciOi\n------END NATS USER JWT------\n",
       "no NKey user seed found in the credentials file"},
      {"-----BEGIN NATS USER JWT-----\neyJhbGciOi\n------END NATS USER JWT------\n"
       "-----BEGIN USER NKEY SEED-----\nSUNOTASEED\n------END USER NKEY SEED------\n",
       "invalid NKey seed: "},
  };
  for (const auto& [content, error] : cases) {
    const auto path = (dir.path() / "user.creds").string();
    std::ofstream(path) << content;
    auto prepared = prepare_options(settings_for("nats://127.0.0.1:4222", CredentialsFile{path}));
    ASSERT_FALSE(prepared) << content;
    EXPECT_EQ(prepared.error().text.substr(0, error.size()), error);
  }
}

TEST(NatsOptions, UsableCredentialsFileIsAccepted) {
  testing::TempDir dir;
  const auto path = (dir.path() / "user.creds").string();
  std::ofstream(path)
      << "-----BEGIN NATS USER JWT-----\neyJhbGciOi.e30.sig\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n\n"
         "-----BEGIN USER NKEY SEED-----\n"
      << kSeed << "\n------END USER NKEY SEED------\n";
  auto prepared = prepare_options(settings_for("nats://127.0.0.1:4222", CredentialsFile{path}));
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(*prepared->user_jwt, "eyJhbGciOi.e30.sig");
  EXPECT_EQ(prepared->signer->public_key(), kPublic);
}

TEST(NatsOptions, UnreadableCaFileFailsTheSetUp) {
  testing::TempDir dir;
  auto settings = settings_for("tls://localhost");
  settings.server_ca = (dir.path() / "none.pem").string();
  EXPECT_FALSE(prepare_options(settings));
}

}  // namespace
}  // namespace korva::korvaprobe::nats
