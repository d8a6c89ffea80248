/*
 * Feeds YAML text to parse_sensor_data_message and checks either the message it fills or the error
 * it returns. Two helpers serve the tests: read expects success, while refused expects failure and
 * hands back the error so its text can be compared. The first tests fix what is accepted, from
 * number forms to aliases; the later ones fix wrong shapes, nesting depth and how far aliases may
 * multiply the input.
 */
#include "protobuf_messages/sensor_data_yaml.h"

#include <gtest/gtest.h>

#include "support/memory_limit.h"

namespace korva::protobuf_messages {
namespace {

::zephon::SensorDataMessage read(std::string_view text) {
  auto parsed = parse_sensor_data_message(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message);
  // EXPECT_TRUE does not stop the test, so a failed parse yields an empty message and the caller's
  // own checks still run.
  return parsed ? *parsed : ::zephon::SensorDataMessage{};
}

YamlError refused(std::string_view text) {
  auto parsed = parse_sensor_data_message(text);
  EXPECT_FALSE(parsed) << text;
  // An accepted text has no error to return; the default one lets the caller carry on after the
  // failure is recorded.
  return parsed ? YamlError{} : parsed.error();
}

bool is_default(const ::zephon::SensorDataMessage& m) {
  return m.settings().empty() && m.persistent().empty() && m.channels().empty() && m.passwords().empty() &&
         m.name().empty();
}

TEST(SensorDataYaml, ReadsTheFields) {
  auto m = read("settings: {host: example}\nname: s1\n");
  EXPECT_EQ(m.settings().size(), 1u);
  EXPECT_EQ(m.settings().at("host"), "example");
  EXPECT_EQ(m.name(), "s1");
  EXPECT_TRUE(m.persistent().empty() && m.channels().empty() && m.passwords().empty());

  // A key repeated inside a map is no error and the last value wins, so port ends as 9090. Channel
  // keys are read as integers in several notations: 0x10 is 16 and -0b11 is -3.
  auto all = read(
      "settings:\n  port: 8080\n  tls: true\n  port: 9090\npersistent: {k: v}\nchannels: {1: cpu, 0x10: mem, "
      "-0b11: "
      "x, +7: y, -2147483648: low}\npasswords: {db: hunter2}\nname: 42\n");
  EXPECT_EQ(all.settings().at("port"), "9090");
  EXPECT_EQ(all.settings().at("tls"), "true");
  EXPECT_EQ(all.persistent().at("k"), "v");
  EXPECT_EQ(all.channels().at(1), "cpu");
  EXPECT_EQ(all.channels().at(16), "mem");
  EXPECT_EQ(all.channels().at(-3), "x");
  EXPECT_EQ(all.channels().at(7), "y");
  EXPECT_EQ(all.channels().at(INT32_MIN), "low");
  EXPECT_EQ(all.passwords().at("db"), "hunter2");
  EXPECT_EQ(all.name(), "42");
}

TEST(SensorDataYaml, MapScalarsThatLookLikeNullAreTakenAsWritten) {
  // Only a whole map written as null is refused; a null-looking key or value inside one is plain text.
  auto m = read("settings: {a: ~, b: null, ~: c}\npasswords: {p: ~}\nchannels: {1: ~}\nname: ~\n");
  EXPECT_EQ(m.settings().at("a"), "~");
  EXPECT_EQ(m.settings().at("b"), "null");
  EXPECT_EQ(m.settings().at("~"), "c");
  EXPECT_EQ(m.passwords().at("p"), "~");
  EXPECT_EQ(m.channels().at(1), "~");
  EXPECT_EQ(m.name(), "~");
}

TEST(SensorDataYaml, EmptyFormsGiveTheDefault) {
  // A field with nothing after its colon counts as an empty map, unlike one written as ~ or null,
  // which RefusesWrongShapes expects to fail.
  for (const char* text : {"", "   \n", "# only a comment\n", "---\n", "---", "settings:\nchannels:\n"}) {
    EXPECT_TRUE(is_default(read(text))) << text;
  }
}

TEST(SensorDataYaml, UnknownKeysAreSkippedWhateverTheirValue) {
  auto m = read("extra: [1, 2]\ncomment: {a: [b, {c: d}]}\nname: n\n");
  EXPECT_EQ(m.name(), "n");
}

TEST(SensorDataYaml, AliasesAreFollowed) {
  // The anchors sit under keys the message does not have, so a skipped value must still be
  // remembered for later aliases.
  auto m = read("common: &c {host: h}\nsettings: *c\nother: &n nm\nname: *n\n");
  EXPECT_EQ(m.settings().at("host"), "h");
  EXPECT_EQ(m.name(), "nm");
  EXPECT_EQ(read("&top {name: x}").name(), "x");
}

TEST(SensorDataYaml, RefusesWrongShapes) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A repeated field is refused even when both maps are empty. The channel keys tried include one
  // past either end of int32, and '1', which fails because quotes make it a string.
  for (const Case& c : {
           Case{"name: a\nname: b\n", "duplicate field `name`"},
           Case{"settings: {}\nsettings: {}\n", "duplicate field `settings`"},
           Case{"[1, 2]", "invalid type: sequence, expected struct SensorDataMessage"},
           Case{"just text", "invalid type: string, expected struct SensorDataMessage"},
           Case{"''", "invalid type: string, expected struct SensorDataMessage"},
           Case{"~", "invalid type: string, expected struct SensorDataMessage"},
           Case{"settings: ~", "invalid type: string, expected a map"},
           Case{"settings: null", "invalid type: string, expected a map"},
           Case{"passwords: hunter2", "invalid type: string, expected a map"},
           Case{"settings: [a]", "invalid type: sequence, expected a map"},
           Case{"settings: {a: [b]}", "invalid type: sequence, expected a string"},
           Case{"name: {a: b}", "invalid type: map, expected a string"},
           Case{"channels: {2147483648: x}", "invalid type: string, expected i32"},
           Case{"channels: {-2147483649: x}", "invalid type: string, expected i32"},
           Case{"channels: {cpu: x}", "invalid type: string, expected i32"},
           Case{"channels: {'1': x}", "invalid type: string, expected i32"},
           Case{"channels: {0x: x}", "invalid type: string, expected i32"},
           Case{"name: a\n---\nname: b\n",
                "deserializing from YAML containing more than one document is not supported"},
       }) {
    EXPECT_EQ(refused(c.text).message, c.message) << c.text;
  }
}

TEST(SensorDataYaml, SyntaxErrorsAndSecondDocumentsAreRefused) {
  EXPECT_FALSE(refused("settings: {a: b").message.empty());
  EXPECT_FALSE(refused("a: b\n c: d\n: :").message.empty());
  EXPECT_FALSE(refused("name: *missing").message.empty());
  refused("---\n{}\n---\n{}\n");
}

TEST(SensorDataYaml, NestingIsLimited) {
  // With the surrounding map counted, 127 sequences make 128 levels and still pass; one more is
  // refused, although the key is unknown and its value would be skipped.
  const auto nested = [](int depth) {
    return "extra: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(parse_sensor_data_message(nested(127)));
  EXPECT_EQ(refused(nested(128)).message, "recursion limit exceeded");
}

TEST(SensorDataYaml, AliasChainsStaySmall) {
  // Each level refers nine times to the level below: expanded, the last one would hold 9^9 entries.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  text += "settings: {k: v}\n";
  // Merely defining the chain must succeed, since its keys are unknown. Using a9 as the name
  // fails: it is a sequence, not a string.
  EXPECT_EQ(read(text).settings().at("k"), "v");
  EXPECT_FALSE(parse_sensor_data_message(text + "name: *a9\n"));
}

// One anchored scalar of `scalar_bytes` referred to by `aliases` settings.
std::string aliased_settings(std::size_t scalar_bytes, int aliases) {
  // The anchored value is itself the setting a, so the result has aliases + 1 settings: 5 aliases
  // give 6, named a and k0 to k4.
  std::string text = "settings:\n  a: &big " + std::string(scalar_bytes, 'x') + "\n";
  for (int i = 0; i < aliases; ++i) text += "  k" + std::to_string(i) + ": *big\n";
  return text;
}

TEST(SensorDataYaml, AliasedTextIsBoundedByBytes) {
  // 512 KiB referred to 37 000 times: about 1 MB of text that would copy 18 GiB into the settings.
  const std::string hostile = aliased_settings(512 * 1024, 37000);
  // The callback's result is checked as an exit code under a 256 MiB limit: 0 for a refusal that
  // names the byte bound, 1 for an accepted text, 2 for another error.
  const korva::testing::LimitedRun run = korva::testing::run_with_memory_limit(256u << 20, [&] {
    auto parsed = parse_sensor_data_message(hostile);
    if (parsed) return 1;
    return parsed.error().message.find("bytes of text (aliases included)") != std::string::npos ? 0 : 2;
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);

  // A few references to a short value are ordinary YAML.
  const auto few = read(aliased_settings(100, 5));
  EXPECT_EQ(few.settings().size(), 6u);
  EXPECT_EQ(few.settings().at("k4"), std::string(100, 'x'));
}

}  // namespace
}  // namespace korva::protobuf_messages
