/*
 * Checks the JSON form of the publisher metrics and the schema that describes it. The JSON is
 * expected with its keys sorted, the schema with its properties in declaration order, so the same
 * four names appear here in two different orders. Neither test depends on state left by the other.
 */
#include "publisher/byte_publisher/metrics.h"

#include <gtest/gtest.h>

namespace korva::publisher::byte_publisher::metrics {
namespace {

TEST(PublisherMetrics, JsonHasTheFourKeysInSortedOrder) {
  EXPECT_EQ(Metrics{}.to_json().dump(),
            R"({"channel_load":0,"transmitted_bytes":0,"transmitted_messages":0,"transmitted_packages":0})");
  // The fourth initializer ends up under transmitted_bytes. 4294967295 is the largest unsigned
  // 32-bit value, so a conversion to a signed 32-bit integer would show.
  const Metrics m{1, 2, 3, 4294967295u};
  EXPECT_EQ(m.to_json()["transmitted_bytes"], 4294967295u);
}

TEST(PublisherMetrics, SchemaListsThePropertiesInDeclarationOrder) {
  nlohmann::ordered_json schemas;
  Metrics::register_schema(schemas);
  // A repeated registration must leave a single entry.
  Metrics::register_schema(schemas);
  ASSERT_EQ(schemas.size(), 1u);
  const auto& schema = schemas.at("Publisher");
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("description"), "Accumulated metrics of the [`PackedBytesPublisher`].");
  std::vector<std::string> names;
  for (const auto& [name, property] : schema.at("properties").items()) {
    names.push_back(name);
    EXPECT_EQ(property.at("type"), "integer");
    EXPECT_EQ(property.at("format"), "uint64");
  }
  const std::vector<std::string> order = {"channel_load", "transmitted_messages", "transmitted_packages",
                                          "transmitted_bytes"};
  EXPECT_EQ(names, order);
  EXPECT_EQ(schema.at("required"), nlohmann::ordered_json(order));
  EXPECT_EQ(schema.at("properties").at("channel_load").at("description"),
            "The number of elements waiting in the publisher-inbound channel.");
}

}  // namespace
}  // namespace korva::publisher::byte_publisher::metrics
