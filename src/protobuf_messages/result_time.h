#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva::protobuf_messages {

// The `time` text of a sensor result payload: RFC 3339 in UTC with the offset always written "+00:00", and a
// fraction only when there is a sub-second part (3 digits for whole milliseconds, 6 for whole microseconds,
// else 9). Years outside 0..9999 carry their sign and at least four digits: 2024-05-01T12:00:00.500+00:00.
// `unix_seconds` counts from 1970-01-01T00:00:00Z; `nanoseconds` must be below 1e9.
std::string result_time_text(std::int64_t unix_seconds, std::uint32_t nanoseconds);
std::string result_time_text(std::chrono::system_clock::time_point time);

// The same text held in place, for the result path that encodes it straight into a payload.
struct ResultTimeChars {
  std::array<char, 48> chars{};  // the longest text (a 64-bit second count, 9 fraction digits) has 44
  std::size_t size = 0;

  std::string_view view() const { return {chars.data(), size}; }
};
ResultTimeChars result_time_chars(std::int64_t unix_seconds, std::uint32_t nanoseconds);
ResultTimeChars result_time_chars(std::chrono::system_clock::time_point time);

}  // namespace korva::protobuf_messages
