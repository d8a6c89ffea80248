/*
 * Turns the text of a directive list into a ranked Filter and answers whether events and spans
 * pass it. Parsing cuts the text at top-level commas and builds one Directive from each non-empty
 * piece; the constructor then drops duplicates, sorts by specificity and records the most verbose
 * level of span directives and of the others. Queries walk that order, and the first directive
 * that applies decides. Span directives are matched when a span is tested: span_enabled hands back
 * the granted level, and enabled later reads such levels from the scope_level of the enclosing
 * spans.
 */
#include "qel_logger/filter.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "qel_logger/span.h"

namespace korva::qel_logger {
namespace {

// Only the input is folded to lower case, so the table must stay lower case. "WARN" and "2" both
// give Warn, while "02" gives nothing.
std::optional<LevelFilter> parse_level_word(std::string_view word) {
  static constexpr std::pair<std::string_view, LevelFilter> kWords[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
      {"5", LevelFilter::Trace},     {"4", LevelFilter::Debug},     {"3", LevelFilter::Info},
      {"2", LevelFilter::Warn},      {"1", LevelFilter::Error},     {"0", LevelFilter::Off},
  };
  for (const auto& [text, level] : kWords) {
    if (word.size() == text.size() && std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at the commas that are not inside brackets or braces, so field values may hold commas.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> parts;
  // One counter serves both bracket kinds, and a stray closer at depth 0 is ignored.
  // "warn,a[b{x=1,y=2}]=trace" yields "warn" and "a[b{x=1,y=2}]=trace", because the second comma
  // is met at depth 2. The parts are views into the caller's text.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

Result<std::vector<FieldMatch>, std::string> parse_fields(std::string_view text) {
  std::vector<FieldMatch> fields;
  for (std::string_view part : split_directives(text)) {
    part = trim(part);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    FieldMatch match{std::string(trim(part.substr(0, eq))), std::nullopt};
    if (match.name.empty()) return Err(std::string("empty field name"));
    // The first '=' splits, so a value may itself contain one. "job_id" alone leaves the value
    // absent (presence is enough), whereas "job_id=" stores an empty text that the field must
    // equal.
    if (eq != std::string_view::npos) match.value = std::string(trim(part.substr(eq + 1)));
    fields.push_back(std::move(match));
  }
  return fields;
}

// "[name{field=value,...}]" without the brackets.
Result<Directive, std::string> parse_span_part(std::string_view inner, Directive directive) {
  const auto brace = inner.find('{');
  std::string_view name = trim(inner.substr(0, brace));
  if (!name.empty()) directive.span = std::string(name);
  if (brace != std::string_view::npos) {
    if (inner.back() != '}') return Err(std::string("unclosed field list"));
    // The 2 stands for the two braces: in "job{id=5}" the size is 9 and the brace is at 3, so 4
    // characters remain, "id=5".
    auto fields = parse_fields(inner.substr(brace + 1, inner.size() - brace - 2));
    if (!fields) return Err(std::move(fields).error());
    directive.fields = std::move(*fields);
  }
  return directive;
}

Result<Directive, std::string> parse_directive(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Err("invalid filter directive \"" + std::string(text) + "\": " + std::string(why));
  };
  // Tried before the selector syntax, so a bare "info" or "3" sets the level for all targets and
  // is never read as a target name.
  if (auto level = parse_level_word(text)) return Directive{std::nullopt, std::nullopt, {}, *level};

  Directive directive;
  std::string_view rest = text;
  std::size_t n = 0;
  while (n < rest.size() && is_target_char(rest[n])) ++n;
  if (n > 0) directive.target = std::string(rest.substr(0, n));
  rest.remove_prefix(n);

  if (!rest.empty() && rest.front() == '[') {
    // Searching from the end lets a field value contain ']'.
    const auto close = rest.rfind(']');
    if (close == std::string_view::npos) return invalid("unclosed '['");
    auto span = parse_span_part(rest.substr(1, close - 1), std::move(directive));
    if (!span) return invalid(span.error());
    directive = std::move(*span);
    rest.remove_prefix(close + 1);
  }

  // With no "=level" the directive keeps its default of Trace, so "momo" means the same as
  // "momo=trace". "[]" selects nothing and is refused.
  if (rest.empty()) {
    // A bare target (or span) enables everything inside it.
    if (!directive.target && !directive.span && directive.fields.empty()) return invalid("empty selector");
    return directive;
  }
  // Spaces may follow the '=' but not precede it: "momo= debug" parses, "momo =debug" stops here.
  if (rest.front() != '=') return invalid("unexpected character");
  auto level = parse_level_word(trim(rest.substr(1)));
  if (!level) return invalid("expected one of trace, debug, info, warn, error, off or a number 0-5");
  directive.level = *level;
  return directive;
}

bool has_field(std::span<const Field> fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
}

// A plain text prefix that pays no heed to "::", so "momo" matches "momo::load" and "momox" alike.
// No target matches everything.
bool target_matches(const Directive& d, std::string_view target) {
  return !d.target || target.starts_with(*d.target);
}

bool field_names_present(const Directive& d, std::span<const Field> fields) {
  return std::all_of(d.fields.begin(), d.fields.end(),
                     [&](const FieldMatch& m) { return has_field(fields, m.name); });
}

// Unlike field_names_present, this also compares values, as text. If a name occurs more than once
// in the fields, one matching occurrence is enough.
bool field_values_match(const Directive& d, std::span<const Field> fields) {
  return std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldMatch& m) {
    return std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
      return f.name == m.name && (!m.value || field_text(f.value) == *m.value);
    });
  });
}

// Longer targets first, then span directives, then more fields.
auto specificity(const Directive& d) {
  // Tuples compare left to right, so target length outweighs the rest: "momo::load" (10) ranks
  // above "momo[job]" (4). The -1 puts directives without a target last.
  return std::make_tuple(d.target ? static_cast<long>(d.target->size()) : -1L, d.span.has_value(),
                         d.fields.size());
}

// The level is left out on purpose, since it is what a repeated directive changes. Fields are
// compared in written order, so {a,b} and {b,a} count as different selectors.
bool same_selector(const Directive& a, const Directive& b) {
  if (a.target != b.target || a.span != b.span || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) return false;
  }
  return true;
}

// The enum runs from Trace to Off, so the smaller value lets more through.
LevelFilter most_verbose(LevelFilter a, LevelFilter b) { return a < b ? a : b; }

}  // namespace

// Field names without values do not make a span directive: "[{job_id}]=debug" is checked against
// an event's own fields, "[{job_id=5}]=debug" against those of a span.
bool Directive::is_span_directive() const {
  return span.has_value() ||
         std::any_of(fields.begin(), fields.end(), [](const FieldMatch& m) { return m.value.has_value(); });
}

Filter::Filter(std::vector<Directive> directives) {
  // A later directive with the same selector replaces an earlier one.
  for (auto& d : directives) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& kept) { return same_selector(kept, d); });
    if (same != directives_.end()) {
      *same = std::move(d);
    } else {
      directives_.push_back(std::move(d));
    }
  }
  // The queries stop at the first match and rely on this order. Stability keeps equally specific
  // directives in the order they were kept above.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return specificity(a) > specificity(b); });
  // Both maxima start at Off, which no event level passes, so a filter without span directives
  // skips the span checks cheaply.
  for (const auto& d : directives_) {
    LevelFilter& max = d.is_span_directive() ? span_max_ : static_max_;
    max = most_verbose(max, d.level);
  }
}

Filter Filter::default_filter() {
  return Filter({Directive{std::nullopt, std::nullopt, {}, LevelFilter::Trace},
                 Directive{std::string("h2"), std::nullopt, {}, LevelFilter::Error}});
}

// The first applicable directive decides even when it refuses: under "trace,momo=error" an info
// event from momo::load is rejected and never reaches "trace". An empty result means no directive
// applied, which callers treat as a refusal.
std::optional<bool> Filter::static_verdict(Level level, std::string_view target,
                                           std::span<const Field> fields) const {
  for (const auto& d : directives_) {
    if (d.is_span_directive() || !target_matches(d, target) || !field_names_present(d, fields)) continue;
    return passes(level, d.level);
  }
  return std::nullopt;
}

bool Filter::may_enable(Level level, std::string_view target) const {
  // The enclosing spans are unknown here and may come from another target, so the target is not
  // checked; enabled() settles it later.
  if (passes(level, span_max_)) return true;
  if (!passes(level, static_max_)) return false;
  for (const auto& d : directives_) {
    if (d.is_span_directive() || !target_matches(d, target)) continue;
    // A directive on field names decides only for events that carry them: it may admit this one.
    if (!d.fields.empty()) {
      // A refusal is not final here, since the event may lack the field and fall through to a less
      // specific directive.
      if (passes(level, d.level)) return true;
      continue;
    }
    return passes(level, d.level);
  }
  return false;
}

bool Filter::span_may_enable(Level level, std::string_view target) const {
  if (span_max_ != LevelFilter::Off) {
    for (const auto& d : directives_) {
      if (d.is_span_directive() && target_matches(d, target)) return true;
    }
  }
  return may_enable(level, target);
}

bool Filter::enabled(Level level, std::string_view target, std::span<const Field> fields,
                     const SpanData* scope) const {
  // Scopes can only add permission. The walk goes from the innermost span outwards and one
  // sufficient grant ends it; otherwise the ordinary directives decide.
  if (passes(level, span_max_)) {
    for (const SpanData* s = scope; s != nullptr; s = s->parent.get()) {
      if (s->scope_level && passes(level, *s->scope_level)) return true;
    }
  }
  return static_verdict(level, target, fields).value_or(false);
}

bool Filter::span_enabled(Level level, std::string_view target, std::string_view name,
                          std::span<const Field> fields, std::optional<LevelFilter>& scope_level) const {
  // Cleared first so that a level left over from the caller's variable cannot pass for a grant.
  scope_level.reset();
  bool matched = false;
  if (span_max_ != LevelFilter::Off) {
    for (const auto& d : directives_) {
      if (!d.is_span_directive() || !target_matches(d, target)) continue;
      if (d.span && *d.span != name) continue;
      if (!field_values_match(d, fields)) continue;
      // The directive's level limits the events inside, not the span itself: "[job]=warn" admits a
      // trace-level span named job, and then grants its events from warn upwards.
      scope_level = d.level;  // the first match is the most specific one
      matched = true;
      break;
    }
  }
  return matched || static_verdict(level, target, fields).value_or(false);
}

Result<Filter, std::string> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  for (std::string_view part : split_directives(text)) {
    part = trim(part);
    // Stray commas are tolerated, as in "warn,,momo=debug,", but the first malformed directive
    // rejects the whole list.
    if (part.empty()) continue;
    auto directive = parse_directive(part);
    if (!directive) return Err(std::move(directive).error());
    directives.push_back(std::move(*directive));
  }
  // An empty list admits errors only, like a filter that names no level.
  if (directives.empty()) directives.push_back(Directive{std::nullopt, std::nullopt, {}, LevelFilter::Error});
  return Filter(std::move(directives));
}

}  // namespace korva::qel_logger
