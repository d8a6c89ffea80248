#include "protobuf_messages/result_time.h"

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

// Writes the decimal digits of `value`, at least `width` of them (zero-padded), and moves `out` past them.
void put_digits(char*& out, std::uint64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
}

void put_text(char*& out, std::string_view text) {
  for (const char c : text) *out++ = c;
}

// The text up to the seconds: 2024-05-01T12:00:00
ResultTimeChars date_time_chars(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const auto second_of_day = static_cast<std::uint64_t>(floor_mod(unix_seconds, 86400));
  const Civil date = civil_from_days(days);
  ResultTimeChars out;
  char* p = out.chars.data();
  if (date.year >= 0 && date.year <= 9999) {
    put_digits(p, static_cast<std::uint64_t>(date.year), 4);
  } else {
    // The year is far inside the 64-bit range (a day count divided by 365), so its negation is defined.
    *p++ = date.year < 0 ? '-' : '+';
    put_digits(p, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  }
  *p++ = '-';
  put_digits(p, date.month, 2);
  *p++ = '-';
  put_digits(p, date.day, 2);
  *p++ = 'T';
  put_digits(p, second_of_day / 3600, 2);
  *p++ = ':';
  put_digits(p, second_of_day / 60 % 60, 2);
  *p++ = ':';
  put_digits(p, second_of_day % 60, 2);
  out.size = static_cast<std::size_t>(p - out.chars.data());
  return out;
}

}  // namespace

ResultTimeChars result_time_chars(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  // Results come in runs that share their second (a scan's results, a module's timestamp): each thread keeps
  // the text of its last second.
  thread_local std::int64_t cached_seconds = 0;
  thread_local ResultTimeChars cached;  // empty until the first text
  if (cached.size == 0 || cached_seconds != unix_seconds) {
    cached = date_time_chars(unix_seconds);
    cached_seconds = unix_seconds;
  }
  ResultTimeChars out = cached;
  char* p = out.chars.data() + out.size;
  if (nanoseconds % 1000000 == 0 && nanoseconds != 0) {
    *p++ = '.';
    put_digits(p, nanoseconds / 1000000, 3);
  } else if (nanoseconds % 1000 == 0 && nanoseconds != 0) {
    *p++ = '.';
    put_digits(p, nanoseconds / 1000, 6);
  } else if (nanoseconds != 0) {
    *p++ = '.';
    put_digits(p, nanoseconds, 9);
  }
  put_text(p, "+00:00");
  out.size = static_cast<std::size_t>(p - out.chars.data());
  return out;
}

ResultTimeChars result_time_chars(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  const std::int64_t seconds = floor_div(ns, 1000000000);
  return result_time_chars(seconds, static_cast<std::uint32_t>(floor_mod(ns, 1000000000)));
}

std::string result_time_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  return std::string(result_time_chars(unix_seconds, nanoseconds).view());
}

std::string result_time_text(std::chrono::system_clock::time_point time) {
  return std::string(result_time_chars(time).view());
}

}  // namespace korva::protobuf_messages
