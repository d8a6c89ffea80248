// The value types of the configuration: NATS URL, authentication, interface, durations, CA path, probe id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvaprobe/config.h"
#include "korvaprobe/yaml_read.h"

namespace korva::korvaprobe {
namespace {

using config::Origin;
using config::Value;
using ::testing::HasSubstr;

Value yaml(const std::string& text) {
  auto v = config::read_yaml(text, Origin::File);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : Value();
}

TEST(NatsUrl, SchemeCheckAndParsing) {
  struct Case {
    std::string text;
    std::string url;  // empty: error
    nats::NatsUrlError error = nats::NatsUrlError::Url;
  };
  using E = nats::NatsUrlError;
  const std::vector<Case> cases = {
      {"nats://host:4222", "nats://host:4222"},
      {"host:4222", "tls://host:4222"},
      {"localhost", "tls://localhost"},
      {"tls://localhost:23561", "tls://localhost:23561"},
      {"nats://user:pass@10.0.0.1:4222/", "nats://user:pass@10.0.0.1:4222/"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      {"nats://[0:0:0:0:0:0:0:1]", "nats://[::1]"},
      {"NATS://host", "", E::Schema},
      {"Tls://host", "", E::Schema},
      {"ftp://host", "", E::Schema},
      {"ws://host", "", E::Schema},
      {"path/a://b", "", E::Schema},
      {" nats://host", "", E::Schema},
      {"tls://host:99999", "", E::Url},
      {"tls://host:65535", "tls://host:65535"},
      {"tls://host:0000000000023561", "tls://host:23561"},
      {"tls://host:65536", "", E::Url},
      {"tls://[::1]:65536", "", E::Url},
      {"tls://host:6553a", "", E::Url},
      {"tls://ho st", "", E::Url},
      {"nats://user@", "", E::Url},
      {"nats://:4222", "", E::Url},
  };
  for (const Case& c : cases) {
    auto url = nats::parse_nats_url(c.text);
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->text(), c.url);
      auto again = nats::parse_nats_url(url->text());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *url) << "the written text reads back as the same URL";
    }
  }
  EXPECT_EQ(nats::nats_url_error_text(E::Url), "The given URL is not valid");
  auto from_tree = config::deserialize_nats_url(Value(std::string("tls://host:99999")));
  ASSERT_FALSE(from_tree);
  EXPECT_EQ(from_tree.error().render(), "The given URL is not valid");
  EXPECT_FALSE(config::deserialize_nats_url(config::unsigned_value(5)));
}

TEST(NatsUrl, DebugFormRedactsCredentials) {
  auto url = nats::parse_nats_url("nats://token:s3cret@host:4222");
  ASSERT_TRUE(url);
  const std::string debug = url->debug();
  EXPECT_THAT(debug, HasSubstr("password: Some(\"<redacted>\")"));
  EXPECT_THAT(debug, HasSubstr("username: \"<redacted>\""));
  EXPECT_THAT(debug, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(url->redacted_text(), "nats://<redacted>:<redacted>@host:4222");
  EXPECT_EQ(nats::config::default_url().debug(),
            "Url { scheme: \"tls\", cannot_be_a_base: false, username: \"\", password: None, host: "
            "Some(Domain(\"localhost\")), port: Some(23561), path: \"\", query: None, fragment: None }");
}

TEST(Authentication, FirstMatchingFormWins) {
  struct Case {
    std::string yaml;
    int variant;  // -1: no variant
  };
  const std::vector<Case> cases = {
      {"a: {user: u, password: p, seed: s}", 0},
      {"a: {seed: s, path: /c}", 1},
      {"a: {path: /c, extra: 1}", 2},
      {"a: {user: u}", -1},
      {"a: {}", -1},
      {"a: [u, p]", -1},
      {"a: {user: u, password: 5}", -1},
      {"a: text", -1},
  };
  for (const Case& c : cases) {
    const Value tree = yaml(c.yaml);
    auto auth = nats::deserialize_authentication(*tree.find("a"));
    if (c.variant < 0) {
      ASSERT_FALSE(auth) << c.yaml;
      EXPECT_EQ(auth.error().render(), "data did not match any variant of untagged enum Authentication");
    } else {
      ASSERT_TRUE(auth) << c.yaml;
      EXPECT_EQ(static_cast<int>(auth->index()), c.variant) << c.yaml;
    }
  }
  EXPECT_EQ(nats::authentication_debug(nats::NKey{"SUXYZ"}), "NKey { nkey: \"<redacted>\" }");
  EXPECT_EQ(nats::authentication_debug(nats::UserPassword{"bob", "pw"}),
            "UserPassword { user: \"<redacted>\", password: \"<redacted>\" }");
  EXPECT_EQ(nats::authentication_debug(nats::CredentialsFile{"/c.creds"}),
            "CredentialsFile { path: \"/c.creds\" }");
}

TEST(Interface, TextRule) {
  using Kind = monitoring_endpoint::NetworkInterface::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    std::string address_or_error;
  };
  const std::vector<Case> cases = {
      {"LOCALHOST", Kind::Localhost, ""},
      {"LocalHost", Kind::Localhost, ""},
      {"allinterfaces", Kind::AllInterfaces, ""},
      {"10.0.0.1", Kind::Custom, "10.0.0.1"},
      {"!CUSTOM 10.0.0.1", Kind::Custom, "10.0.0.1"},
      {"!custom   10.0.0.1  ", Kind::Custom, "10.0.0.1"},
      {"FE80::1", Kind::Custom, "fe80::1"},
      {" localhost", std::nullopt,
       "unknown variant ` localhost`, expected one of `allinterfaces`, `localhost`, `!custom`"},
      {"eth0", std::nullopt, "unknown variant `eth0`"},
      {"!custom", std::nullopt,
       "invalid value: , expected expected a valid network interface, like 10.10.10.10"},
      {"!customfoo", std::nullopt, "invalid value: foo, expected expected a valid network interface"},
  };
  for (const Case& c : cases) {
    auto r = config::interface_from_text(c.text);
    if (!c.kind) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().message, HasSubstr(c.address_or_error)) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, *c.kind);
    if (*c.kind == Kind::Custom) {
      EXPECT_EQ(r->address.text(), c.address_or_error);
    }
  }
}

TEST(Interface, TreeFormsIncludingTheSerializedCustomVariant) {
  const Value tree =
      yaml("a: !custom 10.0.0.2\nb: '!custom 10.0.0.3'\nc: 10.0.0.4\nd: 5\ne: {custom: 10.0.0.5}\nf: eth0\n");
  for (const auto& [key, address] : std::vector<std::pair<std::string, std::string>>{
           {"a", "10.0.0.2"}, {"b", "10.0.0.3"}, {"c", "10.0.0.4"}, {"e", "10.0.0.5"}}) {
    auto r = config::deserialize_interface(*tree.find(key));
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->address.text(), address);
  }
  auto number = config::deserialize_interface(*tree.find("d"));
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error().render(), HasSubstr("expected a string"));
  auto unknown = config::deserialize_interface(*tree.find("f"));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().render(), HasSubstr("unknown variant: found `eth0`"));
}

TEST(Durations, ReadAndWrite) {
  const Value tree = yaml("zero: 0\nneg: -1\nfrac: 1.5\ntext: '30'\nmax: 18446744073709551615\n");
  EXPECT_EQ(config::duration_seconds(*tree.find("zero"))->secs, 0u);
  EXPECT_EQ(config::duration_seconds(*tree.find("max"))->secs, UINT64_MAX);
  auto neg = config::duration_seconds(*tree.find("neg"));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().kind, config::ReadError::Kind::InvalidValue);
  for (const char* key : {"frac", "text"}) {
    auto r = config::duration_seconds(*tree.find(key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, config::ReadError::Kind::InvalidType);
    EXPECT_EQ(r.error().expected, "u64");
  }
  EXPECT_EQ((Duration{2, 500000000}.rounded_seconds()), 3u);
  EXPECT_EQ((Duration{2, 499999999}.rounded_seconds()), 2u);
  EXPECT_EQ((Duration{0, 500000000}.rounded_seconds()), 1u);
  EXPECT_EQ(config::duration_debug(Duration{}), "0ns");
  EXPECT_EQ(config::duration_debug(Duration::seconds(300)), "300s");
}

TEST(CaPath, EmptyAndNullGiveNone) {
  const Value tree = yaml("empty: ''\nnull: ~\npath: ./ca.pem\nnumber: 1\n");
  EXPECT_FALSE(*config::deserialize_optional_path(*tree.find("empty")));
  EXPECT_FALSE(*config::deserialize_optional_path(*tree.find("null")));
  EXPECT_EQ(**config::deserialize_optional_path(*tree.find("path")), "./ca.pem");
  EXPECT_FALSE(config::deserialize_optional_path(*tree.find("number")));
}

TEST(ProbeId, FourFormsAndErrors) {
  const std::string hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string text :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    Value root(config::Map{}, Origin::File);
    (*root.map())["id"] = Value(text, Origin::File);
    (*root.map())["nats"] = yaml("authentication: {user: u, password: p}");
    auto c = config::read_config(root);
    ASSERT_TRUE(c) << text << c.error().render();
    EXPECT_EQ(c->probe.id.hyphenated(), hyphenated);
  }
  Value root(config::Map{}, Origin::File);
  (*root.map())["id"] = Value(std::string("not-a-uuid"), Origin::File);
  auto bad = config::read_config(root);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().render(), ::testing::StartsWith("UUID parsing failed: "));
  (*root.map())["id"] = config::unsigned_value(5, Origin::File);
  EXPECT_THAT(config::read_config(root).error().render(), HasSubstr("expected a UUID string"));
}

}  // namespace
}  // namespace korva::korvaprobe
