// The logging group of the command line, level words and byte sizes.

#include "qel_logger/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korva::qel_logger {
namespace {

// An empty text means error, a single plus sign and leading zeros are accepted before a digit, and
// surrounding blanks are not trimmed.
TEST(LevelFilter, ConfigurationRule) {
  struct Case {
    std::string text;
    std::optional<LevelFilter> level;
  };
  const std::vector<Case> cases = {
      {"INFO", LevelFilter::Info}, {"Info", LevelFilter::Info}, {"3", LevelFilter::Info},
      {"+3", LevelFilter::Info},   {"03", LevelFilter::Info},   {"0", LevelFilter::Off},
      {"5", LevelFilter::Trace},   {"", LevelFilter::Error},    {"wArN", LevelFilter::Warn},
      {" info", std::nullopt},     {"6", std::nullopt},         {"++3", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_level_filter(c.text);
    // A row without a level expects the same full message whatever was wrong with the text.
    if (c.level) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.level) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(
          r.error(),
          "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
          "\"trace\", or a number 0-5");
    }
  }
  EXPECT_EQ(level_filter_debug(LevelFilter::Trace), "LevelFilter::TRACE");
  // Unlike parse_level_filter, the word lookup accepts lower case only.
  EXPECT_EQ(level_filter_from_word("WARN"), std::nullopt);
  EXPECT_EQ(level_filter_from_word("warn"), LevelFilter::Warn);
}

TEST(ByteSize, ParseTable) {
  struct Case {
    std::string text;
    std::uint64_t bytes;  // 0 with an error
    std::string error;
  };
  // A small 'b' counts bits and a capital 'B' bytes, while the case of the prefix does not matter
  // and an 'i' selects powers of 1024. So "1 kib" is 1024 / 8 = 128 and "1Kb" is 1000 / 8 = 125.
  // Part of a byte rounds up: 12 bits are 1.5 bytes and give 2. That rounding takes
  // 15.9999999999999999999 EiB to 2^64, one past the range. The digits without the point may reach
  // 2^96 - 1; one more, as in the row ending in 336, is too long.
  const std::vector<Case> cases = {
      {"10MB", 10000000, ""},
      {"10 MiB", 10485760, ""},
      {"1.5 kB", 1500, ""},
      {"1 kiB", 1024, ""},
      {"1 kib", 128, ""},
      {"1Kb", 125, ""},
      {"0.1 B", 1, ""},
      {"12 bits", 2, ""},
      {"  1000  ", 1000, ""},
      {"1 KIBIT", 128, ""},
      {"50.84 MB", 50840000, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      // Intermediate values past 64 bits: the largest mantissa, the longest fraction, exponents and bits.
      {"18.446744073709551615 EB", 18446744073709551615ull, ""},
      {"7.9228162514264337593543950335 EB", 7922816251426433760ull, ""},
      {"0.0000000000000000000000000001 EB", 1, ""},
      {"0.0000000000000000000000000001 Eb", 1, ""},
      {"15.5 EiB", 17870283321406128128ull, ""},
      {"15.9999999999999999999 EiB", 0, "the value 15.9999999999999999999 exceeds the valid range"},
      {"128 Eib", 0, "the value 128 exceeds the valid range"},
      {"7.9228162514264337593543950336 EB", 0, "value number is too long"},
      {"", 0, "no value can be found"},
      {"-1", 0, "the character '-' is not a number"},
      {"1.5.2", 0, "the character '.' is not a number"},
      {"1.", 0, "is not a number"},
      {"5 K B", 0, "the character ' ' is incorrect ('i', 'I', 'B', 'b' is expected)"},
      {"5 Kx", 0, "the character 'x' is incorrect"},
      {"5 Bx", 0, "the character 'x' is incorrect"},
      {"5 Bitsy", 0, "the character 'y' is incorrect (no character is expected)"},
      {"20 EB", 0, "the value 20 exceeds the valid range"},
      {"18446744073709551616", 0, "the value 18446744073709551616 exceeds the valid range"},
      {"1.00000000000000000000000000001", 0, "value number is too long"},
  };
  for (const Case& c : cases) {
    auto r = parse_byte_size(c.text);
    // An empty error text marks a row that must parse. Otherwise the text is looked for inside the
    // message, since some rows hold just a part of it.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->bytes, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(ByteSize, TextFormReadsBack) {
  // The rows follow one rule: take the largest unit that is not bigger than the value and
  // expresses it exactly with at most three decimals. 1536 is 1.5 KiB, but 1500 would need more
  // decimals in KiB and becomes 1.5 KB. 1000001 would need six decimals in MB, so it stays at
  // 1000.001 KB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {10485760, "10 MiB"},
      {1500, "1.5 KB"},
      {500, "500 B"},
      {0, "0 B"},
      {1024, "1 KiB"},
      {10000000, "10 MB"},
      {1000001, "1000.001 KB"},
      {1536, "1.5 KiB"},
      {999, "999 B"},
      {UINT64_MAX, "18446744073709551.615 KB"},
      {17293822569102704640ull, "15 EiB"},
      {17870283321406128128ull, "15.5 EiB"},
      // Each unit from exactly its own size, and the larger unit first when both qualify.
      {1000, "1 KB"},
      {1001, "1.001 KB"},
      {1023, "1.023 KB"},
      {1000000, "1 MB"},
      {1048576, "1 MiB"},
      {1024000, "1.024 MB"},
      {1000000000, "1 GB"},
      {1073741824, "1 GiB"},
      {1000000000000000000ULL, "1 EB"},
      {1152921504606846976ULL, "1 EiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(byte_size_text(ByteSize{bytes}), text);
    // Parsing the text must give the same byte count, so the text form may never round.
    EXPECT_EQ(parse_byte_size(text)->bytes, bytes) << text;
  }
}

// Builds a command that carries just the logging options, so the parse results below depend on
// nothing else.
args::Command logging_command() {
  args::Command c;
  c.name = "t";
  cli::augment_args(c);
  return c;
}

TEST(LoggingGroup, SubRecordsArePresentOnlyWhenOneOfTheirOptionsIsGiven) {
  const args::Command command = logging_command();
  EXPECT_EQ(command.current_heading, "Logging");
  auto none = args::parse(command, {});
  ASSERT_TRUE(none);
  auto empty = cli::from_arg_matches(*none);
  ASSERT_TRUE(empty);
  // Without options each part stays empty, which keeps "not given" distinct from a value that
  // equals a default.
  EXPECT_FALSE(empty->file || empty->console || empty->otel || empty->journald || empty->global_filter);

  // One option is enough to create its sub-record, and the others in that record stay empty, as
  // the checks on `level` and `directory` show. A bare --console-without-time means true, and the
  // size keeps its blank because it arrives as one argument.
  auto some = args::parse(command, {"--console-without-time", "--otel-enabled", "--file-max-size", "1 kiB",
                                    "--journald-field-prefix", "P"});
  ASSERT_TRUE(some) << some.error().text;
  auto cli = cli::from_arg_matches(*some);
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->console);
  EXPECT_EQ(cli->console->without_time, true);
  EXPECT_FALSE(cli->console->level);
  ASSERT_TRUE(cli->otel);
  EXPECT_TRUE(cli->otel->enabled);
  ASSERT_TRUE(cli->file);
  EXPECT_EQ(cli->file->max_size->bytes, 1024u);
  EXPECT_FALSE(cli->file->directory);
  ASSERT_TRUE(cli->journald);
  EXPECT_EQ(cli->journald->field_prefix, "P");

  // This switch also takes an explicit value as the next argument, which lets the command line say
  // false and not just stay silent.
  auto off = args::parse(command, {"--console-without-time", "false"});
  ASSERT_TRUE(off);
  EXPECT_EQ(cli::from_arg_matches(*off)->console->without_time, false);
  // Level words on the command line must be lower case, --otel-enabled takes no value, and the
  // number of kept files must be above zero.
  EXPECT_FALSE(args::parse(command, {"--console-level", "WARN"}));
  EXPECT_FALSE(args::parse(command, {"--otel-enabled=true"}));
  EXPECT_FALSE(args::parse(command, {"--file-max-files-kept", "0"}));
}

TEST(LoggingGroup, GlobalFilterDirectivesAreChecked) {
  const args::Command command = logging_command();
  // The last three rows fail on an unknown level word, an unclosed bracket and a second equals
  // sign.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"info", true},
      {"warn,momo=debug", true},
      {"probe::job[on_create_job_request{job_id=5}]=trace", true},
      {"korvaprobe::nats=off", true},
      {"momo=loud", false},
      {"[unclosed=info", false},
      {"a=b=c", false},
  };
  for (const auto& [text, valid] : cases) {
    // The directives are checked while the arguments are parsed, so a bad one never reaches
    // from_arg_matches. A good one is kept as the text that was given.
    auto parsed = args::parse(command, {"--global-filter", text});
    EXPECT_EQ(static_cast<bool>(parsed), valid) << text;
    if (valid) {
      EXPECT_EQ(cli::from_arg_matches(*parsed)->global_filter, text);
    } else {
      EXPECT_EQ(parsed.error().code, 2);
      EXPECT_THAT(parsed.error().text,
                  ::testing::HasSubstr("invalid value '" + text + "' for '--global-filter"));
    }
  }
}

TEST(LoggingGroup, JournaldDefaults) {
  const auto d = cli::default_field_prefix();
  // The journal output is off by default, although a field prefix is already set.
  EXPECT_EQ(d.level, LevelFilter::Off);
  EXPECT_EQ(d.field_prefix, "QEL");
}

}  // namespace
}  // namespace korva::qel_logger
