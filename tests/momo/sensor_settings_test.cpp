/*
 * Covers SensorSettings, which takes a message with encrypted passwords, decrypts them on
 * construction and then answers questions about the job. The first tests use messages without
 * passwords and check how the kind, the simulate flag and the host are read from the settings map.
 * The later ones encrypt passwords for the shared key pair and check that decryption either
 * replaces them all or fails as a whole. The last test makes sure that the debug text gives away
 * none of the protected values.
 */
#include "momo/sensor_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "momo/momo_test_support.h"
#include "qel_crypto/test_encryption.h"

namespace korva::momo {
namespace {

using korva::testing::encryption::hybrid_text;
using korva::testing::encryption::rsa_only_text;

using testing::key_pair;

// Builds settings from plain entries only. If a key is given twice, the later value wins, since
// each entry is assigned through operator[].
SensorSettings with_settings(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ::zephon::SensorDataMessage data;
  for (const auto& [key, value] : entries) (*data.mutable_settings())[key] = value;
  auto settings = SensorSettings::decrypt(std::move(data), key_pair());
  EXPECT_TRUE(settings.ok());
  return std::move(*settings);
}

// The keys are tried in the order checkkind, metascan, sensorkind, and matched with their exact
// case.
TEST(SensorSettings, KindComesFromTheFirstPresentKindKey) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> entries;
    std::optional<std::pair<std::string, std::string>> kind;
  };
  // The first two segments form the module id and the third is the sensor name; further segments
  // are dropped, so "acme.snmp.ping.extra.more" gives "acme.snmp" and "ping". An empty first or
  // second segment makes the kind unusable, but an empty name after the second dot is accepted.
  const Case cases[] = {
      {{{"sensorkind", "acme.snmp.ping"}}, {{"acme.snmp", "ping"}}},
      {{{"metascan", "acme.snmp.disc"}, {"sensorkind", "acme.snmp.ping"}}, {{"acme.snmp", "disc"}}},
      {{{"checkkind", "acme.web.reach"}, {"metascan", "acme.snmp.disc"}}, {{"acme.web", "reach"}}},
      // An unusable first key is not replaced by a later valid one.
      {{{"checkkind", "acme.snmp"}, {"sensorkind", "acme.snmp.ping"}}, std::nullopt},
      {{{"sensorkind", "acme..ping"}}, std::nullopt},
      {{{"sensorkind", ".snmp.ping"}}, std::nullopt},
      {{{"sensorkind", "acme"}}, std::nullopt},
      {{{"sensorkind", ""}}, std::nullopt},
      {{{"sensorkind", "acme.snmp."}}, {{"acme.snmp", ""}}},
      {{{"sensorkind", "acme.snmp.ping.extra.more"}}, {{"acme.snmp", "ping"}}},
      {{{"SensorKind", "acme.snmp.ping"}, {"host", "a"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const SensorSettings settings = with_settings(c.entries);
    const std::optional<SensorKind> kind = settings.kind();
    // Names the failing case in the output, as all cases share the checks below.
    SCOPED_TRACE(settings.debug());
    // Has to be an ASSERT: the checks below dereference c.kind after testing only kind.
    ASSERT_EQ(kind.has_value(), c.kind.has_value());
    if (kind) {
      EXPECT_EQ(kind->module_id, c.kind->first);
      EXPECT_EQ(kind->sensor_name, c.kind->second);
    }
  }
}

// The value is compared as text, not parsed as a number or a boolean, so "01" and " 1" do not
// count although both would parse as 1.
TEST(SensorSettings, SimulateOnlyForExactlyOne) {
  EXPECT_TRUE(with_settings({{"simulate", "1"}}).simulate());
  for (const char* value : {"0", "01", "true", " 1", "yes", ""}) {
    EXPECT_FALSE(with_settings({{"simulate", value}}).simulate()) << value;
  }
  EXPECT_FALSE(with_settings({}).simulate());
}

// An empty host is a value of its own and must not be confused with an absent one, which gives
// nullopt.
TEST(SensorSettings, HostMayBeAbsentOrEmpty) {
  EXPECT_EQ(with_settings({{"host", "10.0.0.1"}}).host(), "10.0.0.1");
  EXPECT_EQ(with_settings({{"host", ""}}).host(), "");
  EXPECT_EQ(with_settings({{"hostname", "x"}}).host(), std::nullopt);
}

::zephon::SensorDataMessage with_passwords(
    std::initializer_list<std::pair<const char*, std::string>> passwords) {
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())["sensorkind"] = "acme.snmp.ping";
  (*data.mutable_persistent())["state"] = "kept";
  (*data.mutable_channels())[3] = "three";
  data.set_name("job");
  // Values are stored as given, so the caller decides whether a password is encrypted or plain.
  // The other fields are filled to show what decryption leaves untouched and what the debug text
  // prints.
  for (const auto& [key, value] : passwords) (*data.mutable_passwords())[key] = value;
  return data;
}

TEST(SensorSettings, DecryptReplacesEveryPasswordWithItsPlainText) {
  const auto der = key_pair().public_key_der();
  auto settings = SensorSettings::decrypt(with_passwords({{"hybrid", hybrid_text(der, "first secret")},
                                                          {"rsa", rsa_only_text(der, "second secret")}}),
                                          key_pair());
  ASSERT_TRUE(settings.ok()) << settings.error().debug();
  const ::zephon::SensorDataMessage& data = settings->data();
  EXPECT_EQ(data.passwords().at("hybrid"), "first secret");
  EXPECT_EQ(data.passwords().at("rsa"), "second secret");
  EXPECT_EQ(data.settings().at("sensorkind"), "acme.snmp.ping");
  EXPECT_EQ(data.persistent().at("state"), "kept");
  EXPECT_EQ(data.channels().at(3), "three");
  EXPECT_EQ(data.name(), "job");
  // The copy already holds the plain text and needs no key. The differing addresses show that it
  // has a message of its own.
  const SensorSettings copy = clone_sensor_settings(*settings);
  EXPECT_EQ(copy.data().passwords().at("rsa"), "second secret");
  EXPECT_NE(&copy.data(), &settings->data());
}

TEST(SensorSettings, AnyUnencryptedPasswordFailsTheWholeConstruction) {
  const auto der = key_pair().public_key_der();
  auto settings = SensorSettings::decrypt(
      with_passwords({{"good", hybrid_text(der, "secret")}, {"plain", "hunter2!"}}), key_pair());
  ASSERT_FALSE(settings.ok());
  // The "!" in "hunter2!" is outside the base64 alphabet, so decoding fails before any decryption
  // of that value. The correctly encrypted entry beside it does not rescue the construction.
  EXPECT_EQ(settings.error().kind, qel_crypto::CryptoErrorKind::DecodeError);
  // Plain text that happens to be valid base64 fails in the decryption instead.
  auto base64_plain = SensorSettings::decrypt(with_passwords({{"plain", "aHVudGVyMg=="}}), key_pair());
  ASSERT_FALSE(base64_plain.ok());
  // Twelve base64 characters with two of padding decode to 7 bytes, so the first step passes and
  // the error comes from RSA.
  EXPECT_EQ(base64_plain.error().kind, qel_crypto::CryptoErrorKind::RsaError);
}

TEST(SensorSettings, DebugFormShowsNeitherPersistentValuesNorPasswords) {
  const auto der = key_pair().public_key_der();
  const std::string encrypted = rsa_only_text(der, "topsecret");
  auto settings = SensorSettings::decrypt(with_passwords({{"pw", encrypted}}), key_pair());
  ASSERT_TRUE(settings.ok());
  const std::string debug = settings->debug();
  EXPECT_TRUE(debug.starts_with("SensorSettings(SensorDataMessage {")) << debug;
  EXPECT_TRUE(debug.ends_with(")")) << debug;
  EXPECT_NE(debug.find("acme.snmp.ping"), std::string::npos) << debug;
  EXPECT_NE(debug.find("three"), std::string::npos) << debug;
  // Besides the values, the keys "pw" and "state" must stay out. The first 20 characters of the
  // encrypted text are enough to notice it, even if the output were shortened.
  for (const std::string& hidden : {std::string("topsecret"), encrypted.substr(0, 20), std::string("kept"),
                                    std::string("pw"), std::string("state")}) {
    EXPECT_EQ(debug.find(hidden), std::string::npos) << hidden << " in " << debug;
  }
}

}  // namespace
}  // namespace korva::momo
