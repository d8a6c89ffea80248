#include "qel_logger/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korva::qel_logger {
namespace {

TEST(Rfc3339Micros, DatesPastTheRangeOf32BitSecondsDoNotWrap) {
  struct Case {
    std::int64_t micros;
    std::string text;
  };
  const Case cases[] = {
      {1767323045123456, "2026-01-02T03:04:05.123456Z"},
      {2147483647000000, "2038-01-19T03:14:07.000000Z"},  // the last second of signed 32-bit seconds
      {2147483648000001, "2038-01-19T03:14:08.000001Z"},
      {4294967296000000, "2106-02-07T06:28:16.000000Z"},  // past unsigned 32-bit seconds
      {7258118400999999, "2200-01-01T00:00:00.999999Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    const std::chrono::system_clock::time_point at{std::chrono::microseconds(c.micros)};
    EXPECT_EQ(rfc3339_micros(at), c.text) << c.micros;
  }
}

}  // namespace
}  // namespace korva::qel_logger
