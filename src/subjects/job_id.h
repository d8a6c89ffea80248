#pragma once

// The identifier of a job: its category and the signed 32-bit number the core gives it. The core writes it
// into job subjects as the category word followed by the decimal number ("sensor42"); the rest of the probe
// names jobs by this value and prints it in that text form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korva::subjects {

enum class JobCategory : std::uint8_t { SensorScan = 0, MetaScan = 1, Check = 2 };

// "sensor", "meta" or "check".
std::string_view job_category_word(JobCategory category);
// "SensorScan", "MetaScan" or "Check".
std::string_view job_category_debug(JobCategory category);

// Error of reading a category word: the word is empty, or it is none of the three (kept in `word`).
struct JobCategoryParseError {
  enum class Kind : std::uint8_t { Empty, Unknown };
  Kind kind = Kind::Empty;
  std::string word;
  bool operator==(const JobCategoryParseError&) const = default;
};

// Reads a whole word, byte for byte and case-sensitive.
Result<JobCategory, JobCategoryParseError> job_category_from_str(std::string_view word);

// Error of reading a job id text: the category word is bad (`category` says how), the number part is bad
// (`number` says how), or the text holds no digit and no '-' at all.
enum class NumberErrorKind : std::uint8_t { InvalidDigit, TooLarge, TooSmall };
struct JobIdParseError {
  enum class Kind : std::uint8_t { Category, Number, MissingNumber };
  Kind kind = Kind::MissingNumber;
  JobCategoryParseError category{};
  NumberErrorKind number = NumberErrorKind::InvalidDigit;
  bool operator==(const JobIdParseError&) const = default;
};

struct JobId {
  JobCategory category = JobCategory::SensorScan;
  std::int32_t id = 0;

  // The word runs up to the first ASCII digit or '-'; the rest must be a signed decimal 32-bit number.
  static Result<JobId, JobIdParseError> from_str(std::string_view text);

  bool operator==(const JobId&) const = default;
};

// Text form: the category word immediately followed by the signed decimal id ("sensor42", "meta-1").
std::string job_id_display(const JobId& job);
// Debug form: "JobId { category: SensorScan, id: 42 }".
std::string job_id_debug(const JobId& job);

// Streams the text form.
std::ostream& operator<<(std::ostream& out, const JobId& job);

}  // namespace korva::subjects

template <>
struct std::hash<korva::subjects::JobId> {
  std::size_t operator()(const korva::subjects::JobId& job) const noexcept {
    const auto bits = (static_cast<std::uint64_t>(job.category) << 32) | static_cast<std::uint32_t>(job.id);
    return std::hash<std::uint64_t>{}(bits);
  }
};
