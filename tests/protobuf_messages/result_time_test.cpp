/*
 * Checks result_time_text, which turns seconds since 1970 plus a nanosecond part into UTC text,
 * against literal strings. One overload takes the two numbers, the other a system_clock time point
 * that must first be split into them. The cases run from the width of the fraction to calendar
 * edges, the limits of int64 and times before 1970.
 */
#include "protobuf_messages/result_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace korva::protobuf_messages {
namespace {

TEST(ResultTime, FractionOnlyWhenNeededWithItsPrecision) {
  const std::int64_t noon = 1714564800;  // 2024-05-01T12:00:00Z
  EXPECT_EQ(result_time_text(noon, 0), "2024-05-01T12:00:00+00:00");
  // The fraction has 3, 6 or 9 digits, the shortest that loses nothing, so 1000 ns needs six.
  EXPECT_EQ(result_time_text(noon, 500000000), "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(result_time_text(noon, 1000), "2024-05-01T12:00:00.000001+00:00");
  EXPECT_EQ(result_time_text(noon, 1), "2024-05-01T12:00:00.000000001+00:00");
  EXPECT_EQ(result_time_text(noon, 123456789), "2024-05-01T12:00:00.123456789+00:00");
}

TEST(ResultTime, CalendarEdges) {
  EXPECT_EQ(result_time_text(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(result_time_text(-1, 0), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(result_time_text(951782400, 0), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(result_time_text(253402300799, 0), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(result_time_text(253402300800, 0), "+10000-01-01T00:00:00+00:00");
  // Year 0000 exists and starts at -62167219200, so one second less falls in year -0001.
  EXPECT_EQ(result_time_text(-62167219201, 0), "-0001-12-31T23:59:59+00:00");
}

TEST(ResultTime, DefinedAtTheEndsOfTheSecondCount) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(result_time_text(lowest, 0), "-292277022657-01-27T08:29:52+00:00");
  EXPECT_EQ(result_time_text(lowest + 1, 999999999), "-292277022657-01-27T08:29:53.999999999+00:00");
  EXPECT_EQ(result_time_text(highest, 0), "+292277026596-12-04T15:30:07+00:00");
  using namespace std::chrono;
  // The split rounds down, not toward zero: -9223372037 seconds with 145224192 ns left over, which
  // keeps the fraction positive.
  const system_clock::time_point earliest{nanoseconds{lowest}};
  EXPECT_EQ(result_time_text(earliest), "1677-09-21T00:12:43.145224192+00:00");
}

TEST(ResultTime, FromTimePoint) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds{1714564800} + milliseconds{500}};
  EXPECT_EQ(result_time_text(t), "2024-05-01T12:00:00.500+00:00");
  const system_clock::time_point before{nanoseconds{-1}};
  EXPECT_EQ(result_time_text(before), "1969-12-31T23:59:59.999999999+00:00");
}

}  // namespace
}  // namespace korva::protobuf_messages
