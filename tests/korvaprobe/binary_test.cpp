// The whole program as a process: exit codes, standard output and error.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "process.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

RunOptions with_env(std::map<std::string, std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

TEST(Binary, VersionAndHelpEndWithZeroOnStandardOutput) {
  auto version = run_korvaprobe({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "korvaprobe 3.6.1\n");

  auto short_help = run_korvaprobe({"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_THAT(short_help.out, StartsWith("Vallix Probe for Korva\n"));
  EXPECT_THAT(short_help.out, HasSubstr("NATS Configuration:"));
  EXPECT_THAT(short_help.out, HasSubstr("print-config"));
  EXPECT_THAT(short_help.out, ::testing::Not(HasSubstr("generate-nkey")));
  EXPECT_THAT(short_help.out, ::testing::Not(HasSubstr("--slim")));

  auto long_help = run_korvaprobe({"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_THAT(long_help.out,
              StartsWith("This is the configuration for the Orvendal Vallix Probe for Korva."));
  EXPECT_THAT(long_help.out, HasSubstr("If no schema is provided `tls://` is assumed"));
  EXPECT_THAT(long_help.out, HasSubstr("[ possible values: localhost, allinterfaces, !custom]"));
  EXPECT_TRUE(long_help.err.empty());
}

TEST(Binary, UsageErrorsEndWithTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--format", "yaml"}, "unexpected argument '--format' found"},
      {{"print-config", "json"}, "invalid value 'json' for '[FORMAT]'"},
      {{"--nats-user", "u"}, "--nats-password <nats-auth-password>"},
      {{"--nats-nkey-seed", "S", "--nats-creds-file-path", "/c"}, "cannot be used with"},
      {{"--name", "a", "--name", "b"}, "cannot be used multiple times"},
      {{"--observability-port", "65536"}, "65536 is not in 0..=65535"},
      {{"--slim"}, "a value is required for '--slim <SLIM>'"},
      {{"--nats-url", "ftp://x"}, "The given schema is not supported, only 'nats' and 'tls' are supported"},
      {{"--observability-interface", "eth0"},
       "unknown variant `eth0`, expected one of `allinterfaces`, `localhost`, `!custom`"},
      {{"print-config", "--config", "x.yaml"}, "unexpected argument '--config' found"},
      {{"--console-level", "WARN"}, "invalid value 'WARN'"},
  };
  for (const Case& c : cases) {
    auto r = run_korvaprobe(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr(c.text)) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("Usage: korvaprobe")) << c.args[0];
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Binary, ConfigurationErrorsEndWithThree) {
  TempDir dir;
  write_file(dir.path() / "auth.yaml", "nats:\n  authentication:\n    user: only\n");
  write_file(dir.path() / "zero.yaml", "heartbeat_interval: 0\n");
  write_file(dir.path() / "pack.yaml", "job_data_publisher:\n  maximum_messages_per_pack: 0\n");
  write_file(dir.path() / "syntax.yaml", "nats: [1, 2\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--config", (dir.path() / "missing.yaml").string(), "print-config"},
       {},
       "Failed to read config file: No such file or directory\n"},
      {{"--config", dir.path().string(), "generate-guid"},
       {},
       "Failed to read config file: Is a directory\n"},
      {{"--config", (dir.path() / "auth.yaml").string()},
       {},
       "Invalid configuration: NATS Authentication missing.\n"},
      {{"print-config"},
       {{"KORVAPROBE__NATS__AUTHENTICATION", "plain"}},
       "Invalid configuration: NATS Authentication missing.\n"},
      {{"--config", (dir.path() / "zero.yaml").string(), "print-config"}, {}, "expected a nonzero u64"},
      {{"--config", (dir.path() / "pack.yaml").string(), "print-config"},
       {},
       "expected a nonzero usize for key \"default.job_data_publisher.maximum_messages_per_pack\""},
      {{"--config", (dir.path() / "syntax.yaml").string(), "print-config"}, {}, "in YAML source string."},
      {{"generate-nkey"},
       {{"KORVAPROBE__SCHEDULER__CHANNEL_SIZE", "0"}},
       "for key \"SCHEDULER.CHANNEL_SIZE\" in `KORVAPROBE__` environment variable(s)."},
      {{"--heartbeat-interval", "0", "print-config"}, {}, "Invalid configuration: invalid value"},
      {{"--momo-dir", "bad\xFF", "print-config"},
       {},
       "Invalid configuration: path contains invalid UTF-8 characters in "},
  };
  for (const Case& c : cases) {
    auto r = run_korvaprobe(c.args, with_env(c.env));
    EXPECT_EQ(r.exit_code, 3) << c.text;
    EXPECT_THAT(r.err, HasSubstr(c.text));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(Binary, WithoutSubcommandANilProbeIdEndsWithThreeAndAFreshExample) {
  const std::string prefix = "The Probe-ID must be a non-null UUIDv4, such as '";
  auto bare = run_korvaprobe({});
  EXPECT_EQ(bare.exit_code, 3);
  EXPECT_EQ(bare.signal, 0);
  ASSERT_THAT(bare.err, StartsWith(prefix));
  // The example is a new random version-4 UUID in hyphenated form.
  const std::string example = bare.err.substr(prefix.size(), 36);
  EXPECT_EQ(bare.err, prefix + example + "'\n");
  EXPECT_EQ(example[14], '4');
  EXPECT_EQ(bare.out, "") << "nothing reaches the console at info before the probe would start";

  // The deprecated subcommand starts the same way, after its warning on the console.
  auto deprecated = run_korvaprobe({"service-run"});
  EXPECT_EQ(deprecated.exit_code, 3);
  ASSERT_THAT(deprecated.err, StartsWith(prefix));
  EXPECT_NE(deprecated.err.substr(prefix.size(), 36), example) << "every run draws a new example";
  const auto out = lines(deprecated.out);
  ASSERT_EQ(out.size(), 1u) << deprecated.out;
  EXPECT_THAT(out[0], StartsWith(" WARN ThreadId("));
  EXPECT_THAT(out[0], ::testing::EndsWith(
                          ") korvaprobe: The 'service-run' command is deprecated and can be omitted."));
}

// One key set in all four layers; each layer removed in turn shows the next.
TEST(Binary, PrecedenceCommandLineFileEnvironmentDefaults) {
  TempDir dir;
  const auto file = dir.path() / "c.yaml";
  write_file(file, "name: from-file\n");
  const std::map<std::string, std::string> env{{"KORVAPROBE__NAME", "from-env"}};
  auto name_of = [](const ProcessResult& r) {
    for (const std::string& l : lines(r.out)) {
      if (l.rfind("name: ", 0) == 0) return l.substr(6);
    }
    return std::string("<none>");
  };
  auto all = run_korvaprobe({"--name", "from-cli", "--config", file.string(), "print-config"}, with_env(env));
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(name_of(all), "from-cli");
  EXPECT_EQ(name_of(run_korvaprobe({"--config", file.string(), "print-config"}, with_env(env))), "from-file");
  EXPECT_EQ(name_of(run_korvaprobe({"print-config"}, with_env(env))), "from-env");
  EXPECT_EQ(name_of(run_korvaprobe({"print-config"})), "vallix-probe");
  // The file named by the environment is read when the command line names none.
  std::map<std::string, std::string> env_with_file = env;
  env_with_file["KORVAPROBE__CONFIG_FILE"] = file.string();
  EXPECT_EQ(name_of(run_korvaprobe({"print-config"}, with_env(env_with_file))), "from-file");
}

// A dotenv file read the way a shell or a service manager reads it: the double quotes go, \\ and \" are
// unescaped.
std::map<std::string, std::string> parse_dotenv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = text.find('=', i);
    if (eq == std::string::npos) break;
    const std::string name = text.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != '\n') value += text[i++];
    }
    env[name] = value;
    if (i < text.size() && text[i] == '\n') ++i;
    while (i < text.size() && text[i] == '\n') ++i;
  }
  return env;
}

TEST(Binary, PrintConfigRoundTripsThroughFileAndEnvironment) {
  TempDir dir;
  const std::vector<std::string> settings = {"--id",
                                             "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                             "-k",
                                             "12345",
                                             "--name",
                                             "a \"quoted\" \\ name: #1",
                                             "--nats-url",
                                             "nats://user:secret@host:4222",
                                             "--nats-nkey-seed",
                                             "SUSEED",
                                             "--nats-request-timeout",
                                             "+30",
                                             "--nats-server-ca",
                                             "/etc/ca.pem",
                                             "--momo-channel-size",
                                             "7",
                                             "--file-directory",
                                             "/var/log/k",
                                             "--file-max-size",
                                             "1.5 KB",
                                             "--console-level",
                                             "debug",
                                             "--journald-field-prefix",
                                             "",
                                             "--enable-observability-endpoint",
                                             "false",
                                             "--observability-port",
                                             "9000",
                                             "--slim",
                                             "true"};

  // YAML through a file.
  std::vector<std::string> args = settings;
  args.push_back("print-config");
  auto first = run_korvaprobe(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("access_key: '12345'\n"));
  EXPECT_THAT(first.out, HasSubstr("    seed: SUSEED\n"));
  const auto file = dir.path() / "printed.yaml";
  write_file(file, first.out);
  auto second = run_korvaprobe({"--config", file.string(), "print-config"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);

  // Dotenv through the environment.
  args = settings;
  args.insert(args.end(), {"print-config", "dotenv"});
  auto dotenv = run_korvaprobe(args);
  ASSERT_EQ(dotenv.exit_code, 0) << dotenv.err;
  EXPECT_THAT(dotenv.out, HasSubstr("KORVAPROBE__SLIM=\"true\"\n"));
  EXPECT_THAT(dotenv.out, HasSubstr("KORVAPROBE__NATS__REQUEST_TIMEOUT=30\n"));
  auto again = run_korvaprobe({"print-config", "dotenv"}, with_env(parse_dotenv(dotenv.out)));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, dotenv.out);
}

TEST(Binary, CustomInterfaceFromTheCommandLineLoadsAndItsYamlReadsBack) {
  TempDir dir;
  for (const std::string arg : {"10.0.0.1", "!custom 10.0.0.1", "!CUSTOM  fe80::1 "}) {
    auto printed = run_korvaprobe({"--observability-interface", arg, "print-config"});
    ASSERT_EQ(printed.exit_code, 0) << arg << printed.err;
    EXPECT_THAT(printed.out,
                ::testing::MatchesRegex(".*\n    interface: !custom (10\\.0\\.0\\.1|fe80::1)\n.*"));
    const auto file = dir.path() / "iface.yaml";
    write_file(file, printed.out);
    auto again = run_korvaprobe({"--config", file.string(), "print-config"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, printed.out);
  }
  auto dotenv = run_korvaprobe({"--observability-interface", "10.0.0.1", "print-config", "dotenv"});
  EXPECT_EQ(dotenv.exit_code, 3);
  EXPECT_EQ(dotenv.err,
            "Could not convert config to dotenv format (unsupported type: newtype within enum)\n");
  EXPECT_TRUE(dotenv.out.empty());
}

TEST(Binary, ExampleConfigShowsTheExampleValues) {
  auto r = run_korvaprobe({"example-config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("access_key: DEMO_VALUE_PLACEHOLDER_9XQ\n"));
  EXPECT_THAT(r.out, HasSubstr("  authentication:\n    seed: SAMPLEPLACEHOLDERXZ\n  request_timeout: 15\n"));
  EXPECT_THAT(r.out, HasSubstr("  server_ca: /etc/orvendal/vallixprobe/certs/example.crt\n"));
  EXPECT_THAT(r.out, HasSubstr("name: vallix-probe@"));
  // The text ends with its own line break and the one the command adds.
  EXPECT_THAT(r.out, ::testing::EndsWith("process_check_interval: 10\n\n"));
  auto other = run_korvaprobe({"example-config"});
  EXPECT_NE(lines(other.out)[0], lines(r.out)[0]);  // a fresh id each time
}

TEST(Binary, GenerateGuidPrintsAVersionFourUuid) {
  auto r = run_korvaprobe({"generate-guid"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.empty());
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << r.out;
}

// The test's own reading of the NKeys encoding, independent of the program's encoder.
std::vector<unsigned char> base32_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(buffer >> bits));
    }
  }
  return out;
}

unsigned crc16_xmodem(const unsigned char* p, std::size_t n) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<unsigned>(p[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return crc;
}

bool checksum_ok(const std::vector<unsigned char>& raw) {
  if (raw.size() < 3) return false;
  const unsigned crc = crc16_xmodem(raw.data(), raw.size() - 2);
  return raw[raw.size() - 2] == (crc & 0xFF) && raw[raw.size() - 1] == (crc >> 8);
}

TEST(Binary, GenerateNkeyPrintsASeedThatYieldsThePrintedPublicKey) {
  for (const std::string type : {"user", "ACCOUNT", "foo"}) {
    auto r = run_korvaprobe({"generate-nkey", "--keypair-type", type});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << "a pipe gets the seed and the public key alone";
    const std::string& seed = l[0];
    const std::string& pub = l[1];
    ASSERT_EQ(seed.size(), 58u);
    ASSERT_EQ(pub.size(), 56u);
    const char letter = type == "user" ? 'U' : type == "ACCOUNT" ? 'A' : 'M';
    EXPECT_EQ(seed.substr(0, 2), std::string("S") + letter);
    EXPECT_EQ(pub[0], letter);

    const auto seed_raw = base32_decode(seed);
    const auto pub_raw = base32_decode(pub);
    ASSERT_EQ(seed_raw.size(), 36u);
    ASSERT_EQ(pub_raw.size(), 35u);
    EXPECT_TRUE(checksum_ok(seed_raw));
    EXPECT_TRUE(checksum_ok(pub_raw));
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_raw.data() + 2, 32);
    ASSERT_NE(key, nullptr);
    unsigned char derived[32];
    std::size_t len = sizeof derived;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, derived, &len), 1);
    EVP_PKEY_free(key);
    EXPECT_TRUE(std::equal(derived, derived + 32, pub_raw.begin() + 1));
  }
  auto a = run_korvaprobe({"generate-nkey"});
  auto b = run_korvaprobe({"generate-nkey"});
  EXPECT_NE(a.out, b.out);
}

TEST(Binary, GenerateNkeyOnATerminalWarnsAndLabels) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  RunOptions options;
  options.stdout_file = ptsname(master);
  auto r = run_korvaprobe({"generate-nkey"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text;
  char buf[512];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 200) > 0) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  const auto l = lines(text);
  ASSERT_EQ(l.size(), 3u) << text;
  EXPECT_EQ(l[0], "Remember that the seed is private - treat it as a secret.");
  EXPECT_THAT(l[1], StartsWith("seed_nkey: SU"));
  EXPECT_THAT(l[2], StartsWith("public_nkey: U"));
}

TEST(Binary, WritingIntoAClosedPipeEndsWithOneAndTheReason) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"print-config"},
                                               {"example-config"},
                                               {"example-config", "dotenv"},
                                               {"--version"},
                                               {"generate-guid"},
                                               {"generate-nkey"},
                                               {"--help"}}) {
    RunOptions options;
    options.close_stdout_early = true;
    auto r = run_korvaprobe(args, options);
    EXPECT_EQ(r.signal, 0) << args[0];
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "Could not write to standard output (Broken pipe)\n") << args[0];
  }
}

TEST(Binary, HostileConfigurationFilesEndWithThreeAndAMessage) {
  TempDir dir;
  // Nine levels of nine aliases each: 9^9 (about 387 million) nodes if expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + prev;
    bomb += "]\n";
  }
  write_file(dir.path() / "bomb.yaml", bomb);
  write_file(dir.path() / "deep.yaml", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  write_file(dir.path() / "utf8.yaml", "name: \xC3\x28\n");
  struct Case {
    std::string file;
    std::string text;
  };
  for (const Case& c :
       {Case{"bomb.yaml", "nodes (aliases included)"}, Case{"deep.yaml", "levels deep"},
        Case{"utf8.yaml", "Failed to read config file: stream did not contain valid UTF-8\n"}}) {
    auto r = run_korvaprobe({"--config", (dir.path() / c.file).string(), "print-config"});
    EXPECT_EQ(r.exit_code, 3) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.text)) << c.file;
  }
}

}  // namespace
}  // namespace korva::testing
