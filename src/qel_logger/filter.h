#pragma once

// The global filter: a comma-separated list of directives, each a level word, or a target and "=" and a
// level, optionally narrowed to spans by name and field values in brackets:
//
//   warn,momo=debug,probe::job[on_create_job_request{job_id=5}]=trace
//
// A target matches every target that starts with it; among the directives that match, the most specific
// one decides. Field values in a directive are compared as plain text with the text of the field.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qel_logger/event.h"

namespace korva::qel_logger {

// Ordered from the most verbose; Off lets nothing pass.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// Whether an event of `level` passes `filter`.
constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

struct SpanData;

struct FieldMatch {
  std::string name;
  // Absent: the field only has to be present.
  std::optional<std::string> value;
};

struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::Trace;

  // Narrowed to spans (by name or by field values): decided inside the matching spans only.
  bool is_span_directive() const;
};

class Filter {
 public:
  // Directives in any order; the most specific first is restored here.
  explicit Filter(std::vector<Directive> directives);

  // Everything at trace and above, except the HTTP/2 protocol stack, which passes only at error.
  static Filter default_filter();

  // The verdict for a call site before its fields and span scope are known: false only when no
  // directive can admit an event of this level and target.
  bool may_enable(Level level, std::string_view target) const;

  // The same for a span: a span directive on its target may admit it whatever its level.
  bool span_may_enable(Level level, std::string_view target) const;

  // Whether an event passes, given its fields and the innermost span it happened in (or null).
  bool enabled(Level level, std::string_view target, std::span<const Field> fields,
               const SpanData* scope) const;

  // Whether a span passes; when it does, `scope_level` receives the level that span directives matching
  // this span grant to the events inside it (nothing when none matches).
  bool span_enabled(Level level, std::string_view target, std::string_view name,
                    std::span<const Field> fields, std::optional<LevelFilter>& scope_level) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::optional<bool> static_verdict(Level level, std::string_view target,
                                     std::span<const Field> fields) const;

  std::vector<Directive> directives_;  // most specific first
  LevelFilter span_max_ = LevelFilter::Off;
  LevelFilter static_max_ = LevelFilter::Off;
};

// Parses a directive list strictly; the error text names the directive that is wrong.
Result<Filter, std::string> parse_filter(std::string_view text);

}  // namespace korva::qel_logger
