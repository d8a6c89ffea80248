/*
 * Converts job ids to and from their text form. Reading cuts the text at the first digit or '-',
 * matches the word against the same function that writing uses, and parses the rest with a range
 * check. An id of one of the three categories therefore reads back unchanged from what
 * job_id_display wrote.
 */
#include "subjects/job_id.h"

namespace korva::subjects {

std::string_view job_category_word(JobCategory category) {
  switch (category) {
    case JobCategory::SensorScan:
      return "sensor";
    case JobCategory::MetaScan:
      return "meta";
    case JobCategory::Check:
      return "check";
  }
  // Reached only by a value outside the enumerators. Without a default case, the compiler can warn
  // when a new category is not handled above.
  return "sensor";
}

std::string_view job_category_debug(JobCategory category) {
  switch (category) {
    case JobCategory::SensorScan:
      return "SensorScan";
    case JobCategory::MetaScan:
      return "MetaScan";
    case JobCategory::Check:
      return "Check";
  }
  return "SensorScan";
}

Result<JobCategory, JobCategoryParseError> job_category_from_str(std::string_view word) {
  if (word.empty()) return Err(JobCategoryParseError{JobCategoryParseError::Kind::Empty, {}});
  // A new category must be added to this list as well, or its word is written but not recognised.
  for (JobCategory c : {JobCategory::SensorScan, JobCategory::MetaScan, JobCategory::Check}) {
    if (word == job_category_word(c)) return c;
  }
  return Err(JobCategoryParseError{JobCategoryParseError::Kind::Unknown, std::string(word)});
}

namespace {

// Optional '-', then one or more ASCII digits and nothing else; leading zeros allowed.
Result<std::int32_t, NumberErrorKind> parse_i32(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return Err(NumberErrorKind::InvalidDigit);
  // Accumulated as a magnitude; the limit of a negative value is one larger.
  const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(NumberErrorKind::InvalidDigit);
    // Adding up stops at the first value over the limit, so the 64-bit value cannot wrap. The
    // digit check goes on, so "99999999999x" is an InvalidDigit and not TooLarge.
    if (!overflow) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      overflow = value > limit;
    }
  }
  if (overflow) return Err(negative ? NumberErrorKind::TooSmall : NumberErrorKind::TooLarge);
  // Negated in 64 bits, because the magnitude 2147483648 of the smallest id does not fit in 32
  // signed bits.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

}  // namespace

Result<JobId, JobIdParseError> JobId::from_str(std::string_view text) {
  // The sign belongs to the number: "meta-1" splits into "meta" and "-1". A text such as "42" has
  // an empty word and fails as a Category error.
  const std::size_t split = text.find_first_of("0123456789-");
  if (split == std::string_view::npos)
    return Err(JobIdParseError{JobIdParseError::Kind::MissingNumber, {}, {}});
  // Checked before the number, so a text with both parts bad reports the category.
  auto category = job_category_from_str(text.substr(0, split));
  if (!category) return Err(JobIdParseError{JobIdParseError::Kind::Category, category.error(), {}});
  auto number = parse_i32(text.substr(split));
  if (!number) return Err(JobIdParseError{JobIdParseError::Kind::Number, {}, number.error()});
  return JobId{*category, *number};
}

std::string job_id_display(const JobId& job) {
  std::string out(job_category_word(job.category));
  out += std::to_string(job.id);
  return out;
}

std::string job_id_debug(const JobId& job) {
  std::string out = "JobId { category: ";
  out += job_category_debug(job.category);
  out += ", id: ";
  out += std::to_string(job.id);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const JobId& job) { return out << job_id_display(job); }

}  // namespace korva::subjects
