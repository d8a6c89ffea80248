#pragma once

// The value types that the configuration records of every component share: a configuration Duration (whole
// seconds as the configuration reads and writes them) and Count. Not to be confused with
// runtime::SteadyDuration, the clock's duration for sleeps and time-outs.

#include <chrono>
#include <cstdint>

namespace korva {

// A configuration duration: whole seconds plus nanoseconds (the configuration only ever reads whole
// seconds).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Duration seconds(std::uint64_t s) { return Duration{s, 0}; }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  // The seconds as written: a remainder of half a second or more adds one.
  std::uint64_t rounded_seconds() const { return secs + (nanos >= 500'000'000 ? 1 : 0); }
  // Saturates at a hundred years: longer than any process runs, and short enough that the clocks' nanosecond
  // durations hold it and a time point of today plus it does not overflow.
  std::chrono::seconds to_chrono() const {
    constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 60 * 60;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs > kMaxSecs ? kMaxSecs : secs));
  }
  auto operator<=>(const Duration&) const = default;
};

// Counts of the configuration (32 bits wide, the pointer width of the target).
using Count = std::uint32_t;

}  // namespace korva
