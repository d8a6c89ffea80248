#pragma once

// The one rule of how far a YAML document may grow when its aliases are expanded, shared by every YAML reader
// of the program (the configuration file, the sensor data of a job). An alias names an anchored node that was
// written once; a reader that copies the node for every alias could turn a small text into gigabytes. Each
// reader counts the bytes of scalar text it yields, aliases counted every time they are used, against a
// budget of four times the document's own length plus 64 KiB, and refuses the document with its ordinary
// error once the budget is spent. A document without aliases never yields more text than it holds.
//
//   base::YamlExpansion budget(text.size());
//   if (!budget.take(scalar.size())) return Err(too_large(budget.limit()));

#include <cstddef>
#include <limits>

namespace korva::base {

class YamlExpansion {
 public:
  static constexpr std::size_t kFactor = 4;
  static constexpr std::size_t kAllowance = 64 * 1024;

  explicit constexpr YamlExpansion(std::size_t document_bytes)
      : limit_(budget_for(document_bytes)), left_(limit_) {}

  // Takes `bytes` of yielded text; false once the total would pass the limit (and from then on).
  constexpr bool take(std::size_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }

  // The budget in bytes, for the error text.
  constexpr std::size_t limit() const { return limit_; }

  // Saturates where the product would not fit the machine word (a 32-bit target).
  static constexpr std::size_t budget_for(std::size_t document_bytes) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (document_bytes > (max - kAllowance) / kFactor) return max;
    return document_bytes * kFactor + kAllowance;
  }

 private:
  std::size_t limit_;
  std::size_t left_;
};

}  // namespace korva::base
