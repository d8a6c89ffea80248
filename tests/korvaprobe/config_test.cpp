// Records, defaults, serialized and debug forms, the section readers and the two writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "korvaprobe/dotenv.h"
#include "korvaprobe/example_config.h"
#include "korvaprobe/load.h"
#include "korvaprobe/yaml_emit.h"
#include "korvaprobe/yaml_read.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe::config {
namespace {

using ::testing::HasSubstr;

// Leaf values of a tree by dotted key path, as text.
void flatten(const Value& v, const std::string& prefix, std::map<std::string, std::string>& out) {
  // Recursion ends at the first value that is not a map. An empty prefix adds no leading dot, so
  // the root's keys come out as "id" and nested ones as "nats.url". An empty map leaves no entry,
  // and an array is not entered but shown through describe().
  if (const Map* m = v.map()) {
    for (const auto& [k, child] : *m) flatten(child, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  // The added quotes keep text apart from other kinds: the text 300 becomes "300" in quotes, the
  // integer a bare 300. Just the magnitude of an integer is kept, so a negative value needs a
  // check on the Value itself.
  if (const std::string* s = v.text())
    out[prefix] = "\"" + *s + "\"";
  else if (const Integer* i = v.integer())
    out[prefix] = std::to_string(i->magnitude);
  else if (const bool* b = v.boolean())
    out[prefix] = *b ? "true" : "false";
  else
    out[prefix] = v.describe();
}

// Serializes through the same function that feeds the YAML writer, but into a tree. The
// configuration must be serializable, because the result of finish() is dereferenced even after a
// failed EXPECT_TRUE. All trees built here carry Origin::Defaults, also those of changed
// configurations.
Value tree_of(const Config& c) {
  TreeBuilder b(Origin::Defaults);
  EXPECT_TRUE(serialize(c, b));
  return *b.finish();
}

// The two maps are compared whole, so an added, dropped or renamed key fails just like a changed
// value. Optional fields without a default have no entry: channel_capacity, nats.server_ca,
// logging.global_filter and logging.file.
TEST(Defaults, SerializedFormHoldsExactlyTheTableEntries) {
  std::map<std::string, std::string> leaves;
  flatten(tree_of(Config::defaults()), "", leaves);
  const std::map<std::string, std::string> expected = {
      {"id", "\"00000000-0000-0000-0000-000000000000\""},
      {"access_key", "\"\""},
      {"name", "\"vallix-probe\""},
      {"max_scheduling_delay", "300"},
      {"heartbeat_interval", "30"},
      {"slim", "false"},
      {"nats.url", "\"tls://localhost:23561\""},
      {"nats.authentication.user", "\"\""},
      {"nats.authentication.password", "\"\""},
      {"nats.request_timeout", "15"},
      {"nats.client_name", "\"korvaprobe\""},
      {"momo.dir", "\"MonitoringModules/\""},
      {"momo.timeout", "1200"},
      {"momo.channel_size", "1024"},
      {"scheduler.channel_size", "1024"},
      {"logging.console.level", "\"info\""},
      {"logging.console.without_time", "true"},
      {"logging.otel.enabled", "false"},
      {"logging.journald.level", "\"off\""},
      {"logging.journald.field_prefix", "\"KORVAPROBE\""},
      {"job_data_publisher.channel_size", "1000000"},
      {"job_data_publisher.maximum_messages_per_pack", "1000"},
      {"job_data_publisher.retry_publication_delay", "5"},
      {"fastlane_publisher.channel_size", "10000"},
      {"fastlane_publisher.maximum_messages_per_pack", "1000"},
      {"fastlane_publisher.retry_publication_delay", "5"},
      {"observability.enable_endpoint", "true"},
      {"observability.endpoint.interface", "\"localhost\""},
      {"observability.endpoint.port", "23562"},
      {"observability.process_check_interval", "10"},
  };
  EXPECT_EQ(leaves, expected);
}

// This form differs from the serialized one on purpose of each field: durations carry a unit (300s
// against 300), absent options show as None, slim is left out, and the access key, user and
// password are replaced by a fixed marker. The whole text is compared, so field order and
// punctuation count too.
TEST(Defaults, DebugForm) {
  EXPECT_EQ(
      format_config_debug(Config::defaults()),
      "Config { probe: Config { id: 00000000-0000-0000-0000-000000000000, access_key: \"<redacted>\", name: "
      "\"vallix-probe\", max_scheduling_delay: 300s, heartbeat_interval: 30s, channel_capacity: None }, "
      "nats: "
      "Config { url: Url { scheme: \"tls\", cannot_be_a_base: false, username: \"\", password: None, host: "
      "Some(Domain(\"localhost\")), port: Some(23561), path: \"\", query: None, fragment: None }, "
      "authentication: UserPassword { user: \"<redacted>\", password: \"<redacted>\" }, request_timeout: "
      "15s, "
      "server_ca: None, client_name: \"korvaprobe\" }, momo: Config { dir: \"MonitoringModules/\", timeout: "
      "1200s, channel_size: 1024 }, scheduler: Config { channel_size: 1024 }, logging: Config { console: "
      "Config "
      "{ level: LevelFilter::INFO, without_time: true }, global_filter: None, file: None, otel: Config { "
      "enabled: false }, journald: Config { level: LevelFilter::OFF, field_prefix: Some(\"KORVAPROBE\") } }, "
      "job_data_publisher: Config { channel_size: 1000000, maximum_messages_per_pack: 1000, "
      "retry_publication_delay: 5s }, fastlane_publisher: Config { channel_size: 10000, "
      "maximum_messages_per_pack: 1000, retry_publication_delay: 5s }, observability: Config { "
      "enable_endpoint: true, endpoint: Endpoint { interface: Localhost, port: 23562 }, "
      "process_check_interval: 10s } }");
}

TEST(Records, SerializedAndDebugEdgeCases) {
  Config c = Config::defaults();
  // Zero is a value here and must not be taken for an absent option: it is written as 0 and shown
  // as Some(0), whereas an unset capacity has no key and shows as None.
  c.probe.channel_capacity = 0;
  c.probe.slim = true;
  c.probe.access_key = "top-secret";
  // A zero duration serializes as 0 like a number of seconds, yet its debug form is 0ns, not 0s.
  c.probe.max_scheduling_delay = Duration{};
  c.nats.authentication = nats::NKey{"SUSECRETSEED"};
  c.nats.server_ca = "/ca.pem";
  c.observability.endpoint.interface = {monitoring_endpoint::NetworkInterface::Kind::Custom,
                                        *monitoring_endpoint::IpAddress::parse("10.0.0.1")};
  const Value tree = tree_of(c);
  EXPECT_EQ(tree.find("channel_capacity")->integer()->magnitude, 0u);
  EXPECT_EQ(tree.find("max_scheduling_delay")->integer()->magnitude, 0u);
  EXPECT_EQ(*tree.find("slim")->boolean(), true);
  // The authentication map holds the keys of the chosen variant alone. With an NKey that is one
  // entry, seed, so the user and password of the defaults are gone. The debug form names the same
  // field nkey.
  EXPECT_EQ(tree.find("nats.authentication")->map()->size(), 1u);
  EXPECT_EQ(*tree.find("nats.authentication.seed")->text(), "SUSECRETSEED");
  // A custom interface becomes a nested map with the key custom, while the default one is plain
  // text such as "localhost". Code that walks the tree has to expect both shapes.
  EXPECT_EQ(*tree.find("observability.endpoint.interface.custom")->text(), "10.0.0.1");

  const std::string debug = format_config_debug(c);
  EXPECT_THAT(debug, HasSubstr("channel_capacity: Some(0)"));
  EXPECT_THAT(debug, HasSubstr("max_scheduling_delay: 0ns"));
  EXPECT_THAT(debug, HasSubstr("authentication: NKey { nkey: \"<redacted>\" }"));
  EXPECT_THAT(debug, HasSubstr("interface: Custom(10.0.0.1)"));
  EXPECT_THAT(debug, HasSubstr("server_ca: Some(\"/ca.pem\")"));
  // The last entry is a field name rather than a secret: slim is set to true above and must still
  // not appear in the debug form.
  for (const char* secret : {"top-secret", "SUSECRETSEED", "slim"})
    EXPECT_THAT(debug, ::testing::Not(HasSubstr(secret)));

  // The key order of the nats record with and without a CA path.
  YamlEmitter yaml;
  ASSERT_TRUE(serialize(c, yaml));
  EXPECT_THAT(*yaml.finish(),
              HasSubstr("nats:\n  url: tls://localhost:23561\n  authentication:\n    seed: SUSECRETSEED\n"
                        "  request_timeout: 15\n  server_ca: /ca.pem\n  client_name: korvaprobe\n"));
}

TEST(Records, EveryFieldReadsBackAsWritten) {
  Config c;
  // These initialisers bind by position. Reordering the fields of a record would move values to
  // other fields without a compile error wherever the types agree.
  c.probe = {*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
             "key",
             "n",
             Duration::seconds(1),
             Duration::seconds(2),
             3,
             true};
  c.nats = {*nats::parse_nats_url("nats://u:p@h:1/x"), nats::CredentialsFile{"/c.creds"},
            Duration::seconds(4), "/ca.pem", "client"};
  c.momo = {"/m", Duration::seconds(5), 6};
  c.scheduler = {7};
  c.logging.console = {qel_logger::LevelFilter::Trace, false};
  c.logging.global_filter = "debug";
  c.logging.file = qel_logger::file::Config{qel_logger::LevelFilter::Warn, "/log", {2048}, 8};
  c.logging.otel.enabled = true;
  c.logging.journald = {qel_logger::LevelFilter::Error, "P"};
  c.job_data_publisher = {9, 10, Duration::seconds(11)};
  c.fastlane_publisher = {12, 13, Duration::seconds(14)};
  c.observability = {false,
                     {{monitoring_endpoint::NetworkInterface::Kind::Custom,
                       *monitoring_endpoint::IpAddress::parse("fe80::1")},
                      15},
                     Duration::seconds(16)};
  // The tree goes to the reader without being joined over the defaults, so the values must come
  // from what serialize wrote. ASSERT_TRUE stops the test before the result is dereferenced.
  auto again = read_config(tree_of(c));
  ASSERT_TRUE(again) << again.error().render();
  // Comparing debug forms covers many fields at once but is blind to what that form hides. The
  // access key is redacted and slim is omitted, so both are compared directly below.
  EXPECT_EQ(format_config_debug(*again), format_config_debug(c));
  EXPECT_EQ(again->probe.access_key, "key");
  EXPECT_TRUE(again->probe.slim);

  // None is not written; the reader then starts from the logging library's own field prefix.
  c.logging.journald.field_prefix.reset();
  const Value without = tree_of(c);
  EXPECT_FALSE(without.find("logging.journald.field_prefix"));
  EXPECT_THAT(format_config_debug(c),
              HasSubstr("journald: Config { level: LevelFilter::ERROR, field_prefix: None }"));
  // An unset prefix therefore does not survive a round trip: it returns as "QEL", which is neither
  // None nor the "KORVAPROBE" of this program's defaults.
  EXPECT_EQ(read_config(without)->logging.journald.field_prefix, "QEL");
}

TEST(Records, PathsThatAreNotUtf8CannotBeWritten) {
  Config c = Config::defaults();
  // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no exact text form. Both writers
  // must refuse it instead of printing an altered path.
  c.momo.dir = "bad\xFF";
  auto yaml = config_to_string(c, cli::ConfigFormat::Yaml);
  ASSERT_FALSE(yaml);
  // The message is the same for both formats, but it sits in a different member: yaml_message is
  // compared directly, while dotenv is an error object read through text().
  EXPECT_EQ(yaml.error().yaml_message, "path contains invalid UTF-8 characters");
  auto dotenv = config_to_string(c, cli::ConfigFormat::Dotenv);
  ASSERT_FALSE(dotenv);
  EXPECT_EQ(dotenv.error().dotenv.text(), "path contains invalid UTF-8 characters");
}

// The tree of one YAML text joined over the defaults, as loading joins it.
ReadResult<Config> read_over_defaults(const std::string& text) {
  auto file = read_yaml(text, Origin::File);
  EXPECT_TRUE(file) << file.error();
  Value joined = *file;
  // The file's tree is the base and the defaults go underneath, so a key given in the text wins
  // and a missing one is filled in. With "momo: {channel_size: 0}" the size stays 0 and the reader
  // rejects it.
  join_under(joined, tree_of(Config::defaults()));
  return read_config(joined);
}

TEST(SectionReaders, ErrorsAndAbsentKeys) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: reads
  };
  // Most scalars are not converted: quoted '2048' is text and fails as a count, bare 123 is an
  // integer and fails as a name. Port 0 passes while 70000 exceeds the u16 limit of 65535; channel
  // sizes must not be zero. Null is accepted for the optional file and global_filter but not for
  // the scheduler section. An empty array suits momo, whereas job_data_publisher and otel need at
  // least one element. The max_size text 18446744073709551616 is 2^64, one more than a 64-bit
  // count can hold.
  const std::vector<Case> cases = {
      {"scheduler: {channel_size: 0}", "expected a nonzero usize for key \"default.scheduler.channel_size\""},
      {"observability: {endpoint: {port: 70000}}",
       "expected u16 for key \"default.observability.endpoint.port\""},
      {"observability: {endpoint: {port: 0}}", ""},
      {"job_data_publisher: {channel_size: '2048'}",
       "invalid type: found string \"2048\", expected a nonzero usize"},
      {"slim: 'true'",
       "invalid type: found string \"true\", expected a boolean for key \"default.slim\" in YAML source "
       "string"},
      {"nats: {client_name: 123}", "expected a string for key \"default.nats.client_name\""},
      {"nats: {Url: 'ftp://x'}\nNATS: 1\nunknown: [1]", ""},
      {"nats: {server_ca: ''}", ""},
      {"momo: []", ""},
      {"job_data_publisher: []", "invalid length 0, expected struct Config with 3 elements"},
      {"nats: ['nats://h']", "invalid length 1, expected struct Config with 5 elements"},
      {"scheduler: 5", "expected struct Config for key \"default.scheduler\""},
      {"scheduler: ~", "expected struct Config"},
      {"momo: {channel_size: 0}\nscheduler: {channel_size: 0}", "default.momo.channel_size"},
      {"scheduler: {channel_size: 0}\nslim: text", "default.scheduler.channel_size"},
      {"name: 123",
       "invalid type: found unsigned int `123`, expected a string for key \"default.name\" in YAML source "
       "string"},
      {"heartbeat_interval: 0", "expected a nonzero u64 for key \"default.heartbeat_interval\""},
      {"id: 5", "expected a UUID string for key \"default.id\""},
      {"access_key: 12345",
       "invalid type: found unsigned int, expected a string for key \"default.access_key\""},
      {"logging: {file: ~}", ""},
      {"logging: {file: {}}", "missing field `directory`"},
      {"logging: {console: {level: ' info'}}", "error parsing level filter: expected one of"},
      {"logging: {console: {level: 3}}", "invalid type: found unsigned int `3`, expected a string"},
      {"logging: {file: {directory: /d, max_size: '18446744073709551616'}}",
       "the value 18446744073709551616 exceeds the valid range"},
      {"logging: {file: {directory: /d, max_size: '-1'}}", "the character '-' is not a number"},
      {"logging: {file: {directory: /d, max_size: 1.5.2}}", "the character '.' is not a number"},
      {"logging: {file: {directory: /d, max_size: 5 K B}}", "the character ' ' is incorrect"},
      {"logging: {file: {directory: /d, max_files_kept: 0}}", "expected a nonzero usize"},
      {"logging: {console: {level: bad}, file: {directory: /d, max_size: bad}}",
       "default.logging.console.level"},
      {"logging: {otel: {}}", ""},
      {"logging: {otel: []}", "invalid length 0, expected struct Config with 1 element"},
      {"logging: {console: {without_time: 'true'}}", "expected a boolean"},
      {"logging: {global_filter: 'warn,momo=debug'}", ""},
      {"logging: {global_filter: ~}", ""},
      {"logging: {global_filter: 'momo=loud'}", "default.logging.global_filter"},
      {"logging: {global_filter: 5}", "expected a string"},
  };
  for (const Case& c : cases) {
    auto r = read_over_defaults(c.yaml);
    if (c.error.empty()) {
      // The streamed part is evaluated only if the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().render();
    } else {
      // This must be an ASSERT, since error() below needs a failed result. It also ends the test,
      // so rows after one that unexpectedly reads are not tried.
      ASSERT_FALSE(r) << c.yaml;
      // Matching a substring lets a row name just the telling part, either the reason or the key
      // path.
      EXPECT_THAT(r.error().render(), HasSubstr(c.error)) << c.yaml;
    }
  }
}

TEST(SectionReaders, ValuesThatReach) {
  // An array fills a section by position. In [5000] the number goes to channel_size, and the
  // fields after it fall back to the reader's own values, hence 1000 messages per pack.
  auto momo = read_over_defaults("momo: []\njob_data_publisher: [5000]\nnats: {server_ca: ''}");
  ASSERT_TRUE(momo);
  EXPECT_EQ(momo->momo.dir, "MonitoringModules/");
  EXPECT_EQ(momo->momo.timeout.secs, 1200u);
  EXPECT_EQ(momo->job_data_publisher.channel_size, 5000u);
  EXPECT_EQ(momo->job_data_publisher.maximum_messages_per_pack, 1000u);
  EXPECT_FALSE(momo->nats.server_ca);

  // The defaults hold no file section, so level, size and count come from the file reader itself:
  // info, 10000000 bytes and 5 files. The journald map does exist there and is joined key by key,
  // which is why its prefix stays "KORVAPROBE" though the level changes.
  auto file = read_over_defaults("logging: {file: {directory: /var/log}, journald: {level: debug}}");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->logging.file);
  EXPECT_EQ(file->logging.file->level, qel_logger::LevelFilter::Info);
  EXPECT_EQ(file->logging.file->max_size.bytes, 10000000u);
  EXPECT_EQ(file->logging.file->max_files_kept, 5u);
  EXPECT_EQ(file->logging.journald.level, qel_logger::LevelFilter::Debug);
  EXPECT_EQ(file->logging.journald.field_prefix, "KORVAPROBE");

  // An array does not merge with the default map but displaces it. The first element sets the
  // console level, and the rest comes from the logging readers: without_time is false although the
  // program's default is true, and the prefix is "QEL".
  auto array = read_over_defaults("logging: [{level: warn}]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->logging.console.level, qel_logger::LevelFilter::Warn);
  EXPECT_FALSE(array->logging.console.without_time);
  EXPECT_FALSE(array->logging.otel.enabled);
  EXPECT_EQ(array->logging.journald.field_prefix, "QEL");
  // The same displacement one level down: giving journald as an array loses the program's prefix,
  // unlike the map form tested above.
  auto journald_array = read_over_defaults("logging: {journald: [debug]}");
  ASSERT_TRUE(journald_array);
  EXPECT_EQ(journald_array->logging.journald.field_prefix, "QEL");

  // Level names ignore case, and digits in text are parsed as a number, so "3", "+3" and "03" all
  // mean info. The quotes in the built YAML matter, because a bare 3 is an integer and is refused.
  for (const std::string level : {"INFO", "Info", "3", "+3", "03"}) {
    auto r = read_over_defaults("logging: {console: {level: '" + level + "'}}");
    ASSERT_TRUE(r) << level;
    EXPECT_EQ(r->logging.console.level, qel_logger::LevelFilter::Info) << level;
  }
  EXPECT_EQ(read_over_defaults("logging: {console: {level: ''}}")->logging.console.level,
            qel_logger::LevelFilter::Error);
  // The size limit takes both text and a bare integer, unlike the channel sizes, which refuse
  // text. Either way a number without a unit counts bytes.
  for (const std::string size : {"'1000'", "1000"}) {
    auto r = read_over_defaults("logging: {file: {directory: /d, max_size: " + size + "}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->logging.file->max_size.bytes, 1000u);
  }
}

TEST(YamlWriter, ScalarsReadBackAsTheSameText) {
  // These texts are ones a plain YAML scalar could change: look-alikes of numbers, booleans and
  // null, indicator characters, comment starts, document markers, and spaces or line breaks at
  // either end. The bytes C2 85 are U+0085, which YAML 1.1 treats as a line break.
  for (const std::string text :
       {"",           "123",      "true",    "null",    "~",          "1.5",          "0x1F",
        "plain text", "a: b",     "#x",      "- x",     "two\nlines", "trailing\n",   "  lead",
        "tab\there",  "quote'\"", "ünïcödé", "x #y",    "bell\a",     "\nlead break", "[list]",
        "{map}",      "*alias",   "!tag",    "%dir",    "@at",        "`tick",        "---",
        "...",        "? x",      "a:",      "k: v #c", "x\r\ny",     "\xC2\x85nel",  "a\n\n",
        " ",          "-1",       "1e3",     ".inf",    "Yes"}) {
    const std::string doc = "k: " + yaml_scalar(text, 0) + "\n";
    auto v = read_yaml(doc, Origin::File);
    ASSERT_TRUE(v) << doc << v.error();
    const Value* k = v->find("k");
    // text() gives null when the scalar came back as a number, boolean or null. This check
    // therefore proves that the kind survived and guards the dereference below.
    ASSERT_NE(k->text(), nullptr) << doc;
    EXPECT_EQ(*k->text(), text) << doc;
  }
  // Without the quotes these digits would be read back as an integer.
  EXPECT_EQ(yaml_scalar("123", 0), "'123'");
  EXPECT_EQ(yaml_scalar("", 0), "''");
  // The "-" after the bar drops the final line break, as the text has none of its own. At level 0
  // the content is indented by two spaces, which puts it deeper than the key it belongs to.
  EXPECT_EQ(yaml_scalar("two\nlines", 0), "|-\n  two\n  lines");
}

TEST(YamlWriter, PrintedConfigurationsReadBack) {
  // A host name that is not UTF-8 is repaired, not refused as a path is: the byte 0xFF becomes
  // U+FFFD, the three bytes EF BF BD. That keeps the example configuration printable.
  Config c = example_config_for_host("h\xFFst");
  EXPECT_EQ(c.probe.name, "vallix-probe@h\xEF\xBF\xBDst");
  EXPECT_EQ(example_config_for_host("").probe.name, "vallix-probe@");
  c.logging.global_filter = "info";
  // The size is 10 * 1024 * 1024 bytes, a whole number of MiB. It is printed as "10 MiB", so
  // reading back also exercises the parsing of units.
  c.logging.file = qel_logger::file::Config{qel_logger::LevelFilter::Debug, "/var/log/k", {10485760}, 3};
  c.logging.journald.field_prefix = "P";
  c.probe.access_key = "line1\nline2";
  auto text = config_to_string(c, cli::ConfigFormat::Yaml);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("    max_size: 10 MiB\n"));
  // Read back the way loading reads a file.
  testing::TempDir dir;
  const auto path = dir.path() / "printed.yaml";
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before load_config opens the file.
  std::ofstream(path) << *text;
  cli::Cli from_file;
  from_file.config = path.string();
  auto again = load_config(from_file);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(format_config_debug(*again), format_config_debug(c));
  // The debug form redacts the access key and the NKey seed, so equal debug texts say nothing
  // about them. Both are compared by value, the key with its line break included.
  EXPECT_EQ(again->probe.access_key, c.probe.access_key);
  EXPECT_EQ(std::get<nats::NKey>(again->nats.authentication).seed, "SAMPLEPLACEHOLDERXZ");
}

TEST(Dotenv, LinesAndErrors) {
  Config c = Config::defaults();
  // The value is a\b"c. Inside the quotes of a dotenv line both the backslash and the quote get a
  // backslash in front, giving "a\\b\"c".
  c.probe.name = "a\\b\"c";
  c.probe.access_key = "";
  c.observability.endpoint.interface.kind = monitoring_endpoint::NetworkInterface::Kind::AllInterfaces;
  c.nats.authentication = nats::NKey{"SEED"};
  auto text = config_to_string(c, cli::ConfigFormat::Dotenv);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("KORVAPROBE__NAME=\"a\\\\b\\\"c\"\n"));
  EXPECT_THAT(*text, HasSubstr("KORVAPROBE__ACCESS_KEY=\"\"\n"));
  // Integers are written bare and booleans in quotes. The two lines are adjacent because the unset
  // channel_capacity, which belongs to the same record, gets no line.
  EXPECT_THAT(*text, HasSubstr("KORVAPROBE__HEARTBEAT_INTERVAL=30\nKORVAPROBE__SLIM=\"false\"\n"));
  // Nested keys are upper-cased and joined with a double underscore, the form that
  // environment_layer splits again. With an NKey there is a single SEED line and none for user or
  // password.
  EXPECT_THAT(
      *text,
      HasSubstr("KORVAPROBE__NATS__URL=\"tls://localhost:23561\"\nKORVAPROBE__NATS__AUTHENTICATION__SEED="
                "\"SEED\"\nKORVAPROBE__NATS__REQUEST_TIMEOUT=15\nKORVAPROBE__NATS__CLIENT_NAME="));
  EXPECT_THAT(*text, HasSubstr("KORVAPROBE__OBSERVABILITY__ENDPOINT__INTERFACE=\"allinterfaces\"\n"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("SERVER_CA")));
  // Matching the end also requires the final line break, and it fixes observability as the last
  // section.
  EXPECT_THAT(*text, ::testing::EndsWith("KORVAPROBE__OBSERVABILITY__PROCESS_CHECK_INTERVAL=10\n"));

  EnvFileSerializerBuilder b;
  // Positions in these errors count from zero: the hyphen in "AB-C" is at 2 and the one in "_-" at
  // 1. A prefix must start with a letter, and lower case is accepted but stored in upper case.
  EXPECT_EQ(b.with_prefix("1ABC").error().text(), "expected ASCII letter, found: 1");
  EXPECT_EQ(b.with_prefix("AB-C").error().text(), "invalid character at position 2: -");
  EXPECT_EQ(b.with_prefix("lower_case")->prefix(), "LOWER_CASE");
  EXPECT_EQ(b.with_prefix("")->prefix(), "");
  EXPECT_EQ(b.with_separator("").error().kind, SeparatorError::Kind::Empty);
  EXPECT_EQ(b.with_separator("_-").error().position, 1u);
  auto spaced =
      b.to_string([](Serializer& s) { return s.begin_record("") && s.key("a key") && s.text("v"); });
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), "tried to serialize a key with contained whitespace");
  // With no prefix in force nothing precedes the key, not even a separator, so k comes out as K.
  auto bare = b.to_string(
      [](Serializer& s) { return s.begin_record("") && s.key("k") && s.text("v") && s.end_record(); });
  EXPECT_EQ(*bare, "K=\"v\"\n");
}

TEST(EnvironmentLayer, NamesAndValueSyntax) {
  // The prefix and names match in either case. A double underscore separates levels and a single
  // one stays in the name, so NATS__REQUEST_TIMEOUT becomes nats.request_timeout. Values are
  // parsed as numbers, booleans, lists or maps where they fit; a quoted 123 stays text, and the
  // unclosed "[1, 2" is kept whole as text instead of failing.
  const Value env = environment_layer(
      {"KORVAPROBE__NATS__REQUEST_TIMEOUT=60", "korvaprobe__name=lower", "KORVAPROBE__=x",
       "KORVAPROBE____X=y", "KORVAPROBE__A__=z", "KORVAPROBE__SLIM=true", "KORVAPROBE__LIST=[1, two, \"3\"]",
       "KORVAPROBE__MAP={a=1, b=x}", "KORVAPROBE__QUOTED=\"123\"", "KORVAPROBE__URL=nats://h:1", "OTHER=1",
       "KORVAPROBE__BROKEN=[1, 2", "KORVAPROBE__NEG=-5"});
  std::map<std::string, std::string> leaves;
  flatten(env, "", leaves);
  // Looking up a missing name with [] inserts an empty text, so an absent variable shows up as a
  // mismatch.
  EXPECT_EQ(leaves["nats.request_timeout"], "60");
  EXPECT_EQ(leaves["name"], "\"lower\"");
  EXPECT_EQ(leaves["slim"], "true");
  EXPECT_EQ(leaves["map.a"], "1");
  EXPECT_EQ(leaves["map.b"], "\"x\"");
  EXPECT_EQ(leaves["quoted"], "\"123\"");
  EXPECT_EQ(leaves["url"], "\"nats://h:1\"");
  EXPECT_EQ(leaves["broken"], "\"[1, 2\"");
  // The sign and the list are checked on the tree, because flatten prints magnitudes and does not
  // enter arrays.
  EXPECT_TRUE(env.find("neg")->integer()->negative);
  EXPECT_EQ(env.find("list")->array()->size(), 3u);
  // A name with an empty part is dropped whole: KORVAPROBE____X has one before X and
  // KORVAPROBE__A__ has one after A. OTHER lacks the prefix.
  EXPECT_FALSE(env.find("x"));
  EXPECT_FALSE(env.find("a"));
  EXPECT_FALSE(env.find("other"));
}

}  // namespace
}  // namespace korva::korvaprobe::config
