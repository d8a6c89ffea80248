// The command line, its layer, and loading with the whole-authentication rule and the removal of the
// environment variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "korvaprobe/cli.h"
#include "korvaprobe/load.h"
#include "process.h"
#include "qel_logger/subscriber.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe {
namespace {

using ::testing::HasSubstr;

cli::Cli parse(const std::vector<std::string>& args) {
  auto r = cli::parse_cli_args(args);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : cli::Cli{};
}

config::Value layer(const cli::Cli& c) {
  config::TreeBuilder b(config::Origin::Cli);
  EXPECT_TRUE(cli::serialize(c, b));
  auto tree = b.finish();
  EXPECT_TRUE(tree);
  return tree ? *tree : config::Value();
}

TEST(CommandLine, NoArgumentsGiveFourEmptyTables) {
  const cli::Cli c = parse({});
  EXPECT_FALSE(c.command);
  const config::Value tree = layer(c);
  ASSERT_EQ(tree.map()->size(), 4u);
  for (const char* key : {"nats", "momo", "logging", "observability"})
    EXPECT_TRUE(tree.find(key)->map()->empty()) << key;
}

TEST(CommandLine, ValuesReachTheLayerOnlyWhenGiven) {
  const cli::Cli c = parse({"--config",
                            "/x.yaml",
                            "-k",
                            "key",
                            "--id",
                            "67E5504410B1426F9247BB680E5FE0C8",
                            "--nats-user",
                            "u",
                            "--nats-password",
                            "p",
                            "--nats-request-timeout",
                            "+30",
                            "--observability-port",
                            "9000",
                            "--slim",
                            "false",
                            "--console-without-time",
                            "--file-level",
                            "debug",
                            "print-config",
                            "dotenv"});
  ASSERT_TRUE(c.command);
  EXPECT_EQ(std::get<cli::PrintConfigCommand>(*c.command).args.format, cli::ConfigFormat::Dotenv);
  EXPECT_EQ(c.config, "/x.yaml");
  const config::Value tree = layer(c);
  EXPECT_FALSE(tree.find("config"));
  EXPECT_EQ(*tree.find("access_key")->text(), "key");
  EXPECT_EQ(*tree.find("id")->text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(tree.find("nats.authentication")->map()->size(), 2u);
  EXPECT_EQ(tree.find("nats.request_timeout")->integer()->magnitude, 30u);
  EXPECT_EQ(tree.find("observability.endpoint")->map()->size(), 1u);
  EXPECT_EQ(tree.find("observability.endpoint.port")->integer()->magnitude, 9000u);
  EXPECT_EQ(*tree.find("slim")->boolean(), false);
  EXPECT_EQ(*tree.find("logging.console.without_time")->boolean(), true);
  EXPECT_FALSE(tree.find("logging.console.level"));
  EXPECT_EQ(*tree.find("logging.file.level")->text(), "debug");
  EXPECT_FALSE(tree.find("logging.otel")) << "the flag's group is present only when the flag is given";
  EXPECT_FALSE(tree.find("name"));
}

TEST(CommandLine, SubcommandsAndTheirDefaults) {
  EXPECT_EQ(std::get<cli::PrintConfigCommand>(*parse({"print-config"}).command).args.format,
            cli::ConfigFormat::Yaml);
  EXPECT_TRUE(std::holds_alternative<cli::ServiceRun>(*parse({"service-run"}).command));
  EXPECT_TRUE(std::holds_alternative<cli::GenerateGuid>(*parse({"generate-guid"}).command));
  using qel_crypto::nkey::KeyPairType;
  for (const auto& [args, type] : std::vector<std::pair<std::vector<std::string>, KeyPairType>>{
           {{"generate-nkey"}, KeyPairType::User},
           {{"generate-nkey", "--keypair-type", "ACCOUNT"}, KeyPairType::Account},
           {{"generate-nkey", "--keypair-type", "foo"}, KeyPairType::Module},
           {{"generate-nkey", "--keypair-type", ""}, KeyPairType::Module}}) {
    EXPECT_EQ(std::get<cli::GenerateNkeyCommand>(*parse(args).command).args.keypair_type, type);
  }
  EXPECT_EQ(parse({"-k", "x"}).access_key, parse({"--access-key", "x"}).access_key);
  EXPECT_EQ(parse({"--name", ""}).name, "");
  auto custom = parse({"--observability-interface", "!custom 10.0.0.1"});
  EXPECT_EQ(*layer(custom).find("observability.endpoint.interface.custom")->text(), "10.0.0.1");
  auto quoted = cli::parse_cli_args({"--observability-interface", "'!custom 10.0.0.1'"});
  EXPECT_TRUE(quoted);
  auto word = parse({"--observability-interface", "allinterfaces"});
  EXPECT_EQ(*layer(word).find("observability.endpoint.interface")->text(), "allinterfaces");
}

TEST(CommandLine, RejectedValues) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--observability-port", "-1"},
           {"--max-scheduling-delay", "-5"},
           {"--max-scheduling-delay", "1.5"},
           {"--config", ""},
           {"--momo-channel-size", "0"},
           {"--enable-observability-endpoint", "yes"},
           {"--nats-password", "p"},
           {"--nats-nkey-seed", "s", "--nats-user", "u", "--nats-password", "p"},
           {"--file-max-size", "12 parsecs"},
           {"--id", "nope"},
           {"nonsense"},
           {"--nats-url", "tls://h:99999"}}) {
    auto r = cli::parse_cli_args(args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().code, 2) << args[0];
    EXPECT_THAT(r.error().text, ::testing::StartsWith("error: ")) << args[0];
  }
  EXPECT_TRUE(cli::parse_cli_args(
      {"--max-scheduling-delay", "0", "--observability-port", "65535", "--momo-channel-size", "1"}));

  // A refused URL is echoed without the user information it carries.
  auto url = cli::parse_cli_args({"--nats-url", "tls://user:PW@h:99999"});
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error().text, HasSubstr("invalid value 'tls://<redacted>@h:99999' for '--nats-url"));
  EXPECT_THAT(url.error().text, ::testing::Not(HasSubstr("PW")));
}

TEST(CommandLine, DeeplyNestedInterfaceValueIsRefusedAtOnce) {
  // Reading every level of this would take minutes.
  const auto start = std::chrono::steady_clock::now();
  auto r = cli::parse_cli_args({"--observability-interface", std::string(1000000, '[')});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_THAT(r.error().text, HasSubstr("expected a single YAML scalar"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Sets environment variables for one test and clears every KORVAPROBE__ variable around it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string upper;
      for (char ch : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (upper.rfind("KORVAPROBE__", 0) == 0) names.push_back(name);
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  std::string write(const std::string& text) {
    const auto p = dir_.path() / "c.yaml";
    std::ofstream(p) << text;
    return p.string();
  }
  testing::TempDir dir_;
};

TEST_F(LoadTest, EnvironmentVariablesAreRemovedAfterASuccessfulLoadOnly) {
  setenv("KORVAPROBE__NAME", "env-name", 1);
  setenv("korvaprobe__access_key", "lower", 1);
  setenv("KORVAPROBE__", "prefix-alone", 1);
  qel_logger::ScopedCapture capture;
  auto c = config::load_config(cli::Cli{});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->probe.name, "env-name");
  EXPECT_EQ(c->probe.access_key, "lower");
  EXPECT_EQ(getenv("KORVAPROBE__NAME"), nullptr);
  EXPECT_EQ(getenv("KORVAPROBE__"), nullptr);
  EXPECT_STREQ(getenv("korvaprobe__access_key"), "lower");
  std::vector<std::string> removed;
  for (const auto& e : capture->events()) {
    if (e.message == "removed environment variable") {
      EXPECT_EQ(e.level, qel_logger::Level::Trace);
      EXPECT_EQ(e.target, "korvaprobe::cli");
      removed.push_back(e.field("env_var").value_or(""));
    }
  }
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre("KORVAPROBE__NAME", "KORVAPROBE__"));

  setenv("KORVAPROBE__NAME", "again", 1);
  cli::Cli with_missing_file;
  with_missing_file.config = (dir_.path() / "missing.yaml").string();
  auto failed = config::load_config(with_missing_file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, config::ConfigLoadError::Kind::ReadFile);
  EXPECT_STREQ(getenv("KORVAPROBE__NAME"), "again");
}

TEST_F(LoadTest, AuthenticationIsTakenWholeFromTheHighestLayer) {
  const std::string file = write("nats:\n  authentication:\n    seed: SFILE\n    user: fu\n");
  cli::Cli c = parse({"--nats-creds-file-path", "/cli.creds"});
  c.config = file;
  auto loaded = config::load_config(c);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(std::get<nats::CredentialsFile>(loaded->nats.authentication).path, "/cli.creds");

  cli::Cli only_file;
  only_file.config = file;
  auto from_file = config::load_config(only_file);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(std::get<nats::NKey>(from_file->nats.authentication).seed, "SFILE");

  // The file's user alone is no authentication; a password in the environment does not complete it.
  setenv("KORVAPROBE__NATS__AUTHENTICATION__PASSWORD", "pw", 1);
  cli::Cli user_only;
  user_only.config = write("nats:\n  authentication:\n    user: fu\n");
  auto missing = config::load_config(user_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "NATS Authentication missing");

  // Only the command line's user: that layer is chosen and is incomplete.
  clear();
  cli::Cli cli_user;
  cli_user.nats.authentication.user = "u";
  EXPECT_EQ(config::load_config(cli_user).error().text, "NATS Authentication missing");
}

TEST_F(LoadTest, FileNamedByTheEnvironmentAndPrecedenceOverIt) {
  setenv("KORVAPROBE__CONFIG_FILE", write("name: file\nheartbeat_interval: 7\n").c_str(), 1);
  setenv("KORVAPROBE__NAME", "env", 1);
  setenv("KORVAPROBE__MAX_SCHEDULING_DELAY", "9", 1);
  auto c = config::load_config(cli::Cli{});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->probe.name, "file");
  EXPECT_EQ(c->probe.heartbeat_interval.secs, 7u);
  EXPECT_EQ(c->probe.max_scheduling_delay.secs, 9u);
  EXPECT_EQ(c->momo.timeout.secs, 1200u);

  setenv("KORVAPROBE__CONFIG_FILE", "", 1);
  auto empty = config::load_config(cli::Cli{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "No such file or directory");
}

TEST_F(LoadTest, YamlSyntaxErrorNamesTheFileLayer) {
  cli::Cli c;
  c.config = write("nats: {url: [\n");
  auto r = config::load_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, config::ConfigLoadError::Kind::Invalid);
  EXPECT_THAT(r.error().text, ::testing::EndsWith(" in YAML source string"));
}

TEST_F(LoadTest, MalformedSectionsAreNotHiddenByTheCommandLinesEmptyTables) {
  struct Case {
    std::string file;                         // empty: no file
    std::pair<std::string, std::string> env;  // empty name: none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nats: tls://core.example:4222\n", {}, "expected struct Config for key \"default.nats\" in YAML"},
      {"nats: [tls://h]\n", {}, "invalid length 1, expected struct Config with 5 elements"},
      {"momo: /modules\n", {}, "expected struct Config for key \"default.momo\""},
      {"observability: ~\n", {}, "expected struct Config for key \"default.observability\""},
      {"", {"KORVAPROBE__LOGGING", "[{level: trace}]"}, "expected struct Config for key \"LOGGING\""},
      {"", {"KORVAPROBE__NATS", "tls://h"}, "expected struct Config for key \"NATS\""},
  };
  for (const Case& c : cases) {
    clear();
    if (!c.env.first.empty()) setenv(c.env.first.c_str(), c.env.second.c_str(), 1);
    cli::Cli cli = parse({});
    if (!c.file.empty()) cli.config = write(c.file);
    auto r = config::load_config(cli);
    ASSERT_FALSE(r) << c.file << c.env.first;
    EXPECT_EQ(r.error().kind, config::ConfigLoadError::Kind::Invalid);
    EXPECT_THAT(r.error().text, HasSubstr(c.error)) << c.file << c.env.first;
  }
  // A given option still replaces the section's map key by key.
  clear();
  cli::Cli with_url = parse({"--nats-url", "nats://cli:1"});
  with_url.config = write("nats: {client_name: from-file}\n");
  auto merged = config::load_config(with_url);
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(merged->nats.url.text(), "nats://cli:1");
  EXPECT_EQ(merged->nats.client_name, "from-file");
}

TEST_F(LoadTest, ProbeKeyErrorsNameTheKeyAndNeverEchoASecret) {
  auto zero = config::load_config(parse({"--heartbeat-interval", "0"}));
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().text, HasSubstr("expected a nonzero u64 for key \"default.heartbeat_interval\" in "
                                           "src/korvaprobe/cli.cpp"));

  setenv("KORVAPROBE__ACCESS_KEY", "20260412", 1);
  auto digits = config::load_config(cli::Cli{});
  ASSERT_FALSE(digits);
  EXPECT_THAT(digits.error().text, HasSubstr("invalid type: found unsigned int, expected a string for key "
                                             "\"ACCESS_KEY\" in `KORVAPROBE__` environment variable(s)"));
  EXPECT_THAT(digits.error().text, ::testing::Not(HasSubstr("20260412")));
}

TEST_F(LoadTest, AliasedTextIsBoundedByBytes) {
  // 1 MiB referred to 4000 times: a 1.05 MB file that would expand to 4 GiB.
  std::string hostile = "a: &big " + std::string(1 << 20, 'x') + "\nb: [";
  for (int i = 0; i < 4000; ++i) hostile += i ? ", *big" : "*big";
  hostile += "]\n";
  cli::Cli c;
  c.config = write(hostile);
  const korva::testing::LimitedRun run = korva::testing::run_with_memory_limit(256u << 20, [&] {
    auto r = config::load_config(c);
    if (r || r.error().kind != config::ConfigLoadError::Kind::Invalid) return 1;
    return r.error().text.find("bytes of text (aliases included)") != std::string::npos ? 0 : 2;
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);

  // The program ends with 3 and the reader's message (a smaller file: without the limit, a regression must
  // not take gigabytes).
  std::string moderate = "a: &big " + std::string(100 << 10, 'x') + "\nb: [";
  for (int i = 0; i < 200; ++i) moderate += i ? ", *big" : "*big";
  c.config = write(moderate + "]\n");
  const korva::testing::ProcessResult binary =
      korva::testing::run_korvaprobe({"--config", *c.config, "print-config"});
  EXPECT_EQ(binary.exit_code, 3);
  EXPECT_THAT(binary.err, ::testing::StartsWith("Invalid configuration: the document expands to more than "));

  // A few references to a short value load as usual.
  c.config = write("a: &n probe-name\nname: *n\nnats: {client_name: *n}\n");
  auto few = config::load_config(c);
  ASSERT_TRUE(few) << few.error().text;
  EXPECT_EQ(few->nats.client_name, "probe-name");
}

TEST_F(LoadTest, NumberFromTheEnvironmentUnderATextKey) {
  setenv("KORVAPROBE__NAME", "123", 1);
  auto r = config::load_config(cli::Cli{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text,
              HasSubstr("expected a string for key \"NAME\" in `KORVAPROBE__` environment variable(s)"));
}

}  // namespace
}  // namespace korva::korvaprobe
