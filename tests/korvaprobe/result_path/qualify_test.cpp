#include <gtest/gtest.h>

#include "korvaprobe/callback.h"

namespace korva::korvaprobe {
namespace {

using ::momo::MomoMessage;

TEST(QualifyKey, ReplacesEveryMarkerFromLeftToRight) {
  struct Case {
    const char* text;
    const char* qualified;
  };
  const Case cases[] = {
      {"#:in #:out", "#:acme.snmp.in #:acme.snmp.out"},
      {"#:#:", "#:acme.snmp.#:acme.snmp."},
      {"##::", "##:acme.snmp.:"},
      {"plain text", "plain text"},
      {"", ""},
      {"#", "#"},
      {"tail #:", "tail #:acme.snmp."},
  };
  for (const auto& c : cases) EXPECT_EQ(qualify_key(c.text, "acme.snmp"), c.qualified) << c.text;
  EXPECT_EQ(qualify_key("#:in", std::nullopt), "#:in");
}

MomoMessage new_channel(const char* name, const char* display, const char* lookup, bool external) {
  MomoMessage m;
  auto* c = m.mutable_newchannel();
  c->set_name(name);
  c->set_display(display);
  c->set_value_lookup_name(lookup);
  c->set_value_lookup_is_external(external);
  return m;
}

TEST(QualifyKeys, NewChannelDisplayAndLookup) {
  struct Case {
    MomoMessage message;
    std::optional<std::string_view> key;
    const char* display;
    const char* lookup;
  };
  Case cases[] = {
      {new_channel("traffic", "", "status", false), "acme.snmp", "#:acme.snmp.traffic[]", "acme.snmp.status"},
      // The display is made from the name as it stands, a marker in the name included.
      {new_channel("#:traffic", "", "", false), "acme.snmp", "#:acme.snmp.#:acme.snmp.traffic[]", ""},
      {new_channel("#:traffic", "", "status", false), std::nullopt, "#:#:traffic[]", "status"},
      {new_channel("traffic", "", "", false), std::nullopt, "#:traffic[]", ""},
      {new_channel("x", "#:shown", "", false), "acme.snmp", "#:acme.snmp.shown", ""},
      {new_channel("x", "shown", "status", true), "acme.snmp", "shown", "status"},
  };
  for (auto& c : cases) {
    const std::string name = c.message.newchannel().name();
    qualify_keys(c.message, c.key);
    EXPECT_EQ(c.message.newchannel().display(), c.display);
    EXPECT_EQ(c.message.newchannel().value_lookup_name(), c.lookup);
    EXPECT_EQ(c.message.newchannel().name(), name);
  }
}

TEST(QualifyKeys, ChangesOnlyTheTextsOfItsTable) {
  MomoMessage sensor;
  sensor.mutable_sensorresult()->set_message("#:up");
  qualify_keys(sensor, "acme.snmp");
  EXPECT_EQ(sensor.sensorresult().message(), "#:acme.snmp.up");

  MomoMessage meta;
  meta.mutable_metaresult()->set_message("#:found");
  meta.mutable_metaresult()->add_entries()->set_meta_sensor_name("#:a");
  meta.mutable_metaresult()->add_entries()->set_meta_sensor_name("b #:c");
  (*meta.mutable_metaresult()->mutable_entries(0)->mutable_meta_data())["k"] = "#:v";
  qualify_keys(meta, "acme.snmp");
  EXPECT_EQ(meta.metaresult().message(), "#:acme.snmp.found");
  EXPECT_EQ(meta.metaresult().entries(0).meta_sensor_name(), "#:acme.snmp.a");
  EXPECT_EQ(meta.metaresult().entries(1).meta_sensor_name(), "b #:acme.snmp.c");
  EXPECT_EQ(meta.metaresult().entries(0).meta_data().at("k"), "#:v");

  MomoMessage progress;
  progress.mutable_metaprogress()->set_message("#:busy");
  MomoMessage persistent;
  persistent.mutable_persistentdata()->set_value("#:v");
  const std::string progress_bytes = progress.SerializeAsString();
  const std::string persistent_bytes = persistent.SerializeAsString();
  qualify_keys(progress, "acme.snmp");
  qualify_keys(persistent, "acme.snmp");
  EXPECT_EQ(progress.SerializeAsString(), progress_bytes);
  EXPECT_EQ(persistent.SerializeAsString(), persistent_bytes);
}

}  // namespace
}  // namespace korva::korvaprobe
