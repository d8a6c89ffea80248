#include "protobuf_messages/result_time.h"

#include <cstdio>

namespace korva::protobuf_messages {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01, for any 64-bit second count.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Floor division and its remainder for a positive divisor, without forming quotient * divisor (which
// leaves the 64-bit range for dividends near INT64_MIN).
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

std::string result_time_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t second_of_day = floor_mod(unix_seconds, 86400);
  const Civil date = civil_from_days(days);
  char buf[96];
  int n = 0;
  if (date.year >= 0 && date.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(date.year));
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(date.year));
  }
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", date.month, date.day,
                    static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                    static_cast<int>(second_of_day % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (nanoseconds % 1000000 == 0 && nanoseconds != 0) {
    n = std::snprintf(buf, sizeof buf, ".%03u", nanoseconds / 1000000);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (nanoseconds % 1000 == 0 && nanoseconds != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06u", nanoseconds / 1000);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (nanoseconds != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out + "+00:00";
}

std::string result_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  const std::int64_t seconds = floor_div(ns, 1000000000);
  return result_time_text(seconds, static_cast<std::uint32_t>(floor_mod(ns, 1000000000)));
}

}  // namespace korva::protobuf_messages
