/*
 * Writes nested records as block-style YAML, choosing for each text the simplest scalar style that
 * reads back unchanged. The caller opens a record, then gives key() followed by a value or a
 * nested record for each field, and closes the record. key() only remembers the name; the value
 * call writes the whole line. The first error is kept, makes the later calls return false and is
 * what finish() returns in place of the output.
 */
#include "korvaprobe/yaml_emit.h"

#include <cstdio>

#include "base/utf8.h"
#include "korvaprobe/yaml_read.h"

namespace korva::korvaprobe::config {
namespace {

bool needs_double_quotes(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // The line feed is left out because yaml_scalar handles it separately, as a literal block
    // where possible.
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    // NEL, LS, PS and the byte order mark would not survive a plain or single-quoted scalar.
    if (t.substr(i, 2) == "\xC2\x85" || t.substr(i, 3) == "\xE2\x80\xA8" ||
        t.substr(i, 3) == "\xE2\x80\xA9" || t.substr(i, 3) == "\xEF\xBB\xBF") {
      return true;
    }
  }
  return false;
}

bool can_be_plain(std::string_view t) {
  if (t.empty() || t.front() == ' ' || t.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(t.front()) != std::string_view::npos) {
    // "-", "?" and ":" may start a plain scalar when a non-space follows; keep it simple and quote.
    return false;
  }
  // ": " would start a mapping and " #" a comment, while "a:b" and "a#b" are harmless inside a
  // plain scalar.
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos || t.back() == ':')
    return false;
  if (t.find('\n') != std::string_view::npos || t.find('\t') != std::string_view::npos) return false;
  // A plain scalar must read back as the same text, not as null, a boolean or a number.
  return resolve_plain_scalar(t, Origin::None).text() != nullptr;
}

std::string single_quoted(std::string_view t) {
  std::string out = "'";
  for (char c : t) {
    // Doubling the quote is the only escape this style has: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string double_quoted(std::string_view t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else if (t.substr(i, 2) == "\xC2\x85") {
          out += "\\N";
          // Together with the loop's ++i this steps over both bytes of the sequence; the
          // three-byte cases below add two for the same reason.
          ++i;
        } else if (t.substr(i, 3) == "\xE2\x80\xA8") {
          out += "\\L";
          i += 2;
        } else if (t.substr(i, 3) == "\xE2\x80\xA9") {
          out += "\\P";
          i += 2;
        } else if (t.substr(i, 3) == "\xEF\xBB\xBF") {
          out += "\\uFEFF";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Needs a text with at least one character other than a line feed, which yaml_scalar ensures. For
// "a\nb\n" at indent 2 the header is "|" and the lines "a" and "b" follow, each behind four
// spaces.
std::string literal_block(std::string_view t, std::size_t indent) {
  std::size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\n') ++trailing;
  std::string header = "|";
  // A reader takes the indentation from the first content line, which fails if the text starts
  // with a space or a line break; the indicator states the two extra columns outright.
  if (t.front() == ' ' || t.front() == '\n') header += "2";
  // The mark tells the reader what to do with final line breaks: "-" drops them, no mark keeps
  // exactly one and "+" keeps them all.
  header += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  const std::string pad(indent + 2, ' ');
  std::string out = header + "\n";
  std::string_view body = t.substr(0, t.size() - trailing);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    out += line.empty() ? "\n" : pad + std::string(line) + "\n";
    start = end + 1;
  }
  // The last content line already ended with one break, so only the others are added: "a\n\n" gets
  // a single blank line.
  for (std::size_t k = 1; k < trailing; ++k) out += "\n";
  out.pop_back();  // the caller ends the line
  return out;
}

}  // namespace

// Tests run from the most demanding style to the simplest, since only double quotes can express
// control characters. The indent is that of the line holding the key.
std::string yaml_scalar(std::string_view t, std::size_t indent) {
  if (needs_double_quotes(t)) return double_quoted(t);
  const bool has_break = t.find('\n') != std::string_view::npos;
  if (has_break) {
    const bool only_breaks = t.find_first_not_of('\n') == std::string_view::npos;
    // Texts made only of breaks, or with spaces at a line end, are quoted, which keeps such
    // whitespace visible.
    if (only_breaks || t.find(" \n") != std::string_view::npos || t.back() == ' ') return double_quoted(t);
    return literal_block(t, indent);
  }
  if (can_be_plain(t)) return std::string(t);
  return single_quoted(t);
}

// The outermost record adds no indentation, so its fields start at column 0 and those of a record
// inside it at column 2.
std::string YamlEmitter::indent() const {
  return std::string(levels_.size() > 1 ? 2 * (levels_.size() - 1) : 0, ' ');
}

bool YamlEmitter::begin_record(std::string_view) {
  if (error_) return false;
  if (!levels_.empty()) {
    // The line is left open after the colon, because it isn't known yet whether fields follow:
    // key() then breaks the line, while end_record() completes it with " {}".
    out_ += indent() + pending_key_ + ":";
    ++levels_.back().fields;
  }
  levels_.push_back(Level{});
  return true;
}

bool YamlEmitter::end_record() {
  if (error_) return false;
  // An empty outermost record has no key line to complete and writes nothing.
  if (levels_.size() > 1 && levels_.back().fields == 0) out_ += " {}\n";
  levels_.pop_back();
  return true;
}

bool YamlEmitter::key(std::string_view key) {
  if (error_) return false;
  // The first field of a nested record begins its own line.
  if (levels_.size() > 1 && levels_.back().fields == 0 && !out_.empty() && out_.back() == ':') out_ += "\n";
  pending_key_ = std::string(key);
  return true;
}

// Needs an open record and a key() call before it. The field count it raises keeps end_record()
// from writing " {}".
bool YamlEmitter::scalar_line(const std::string& rendered) {
  if (error_) return false;
  out_ += indent() + pending_key_ + ": " + rendered + "\n";
  ++levels_.back().fields;
  return true;
}

bool YamlEmitter::text(std::string_view value) {
  if (!is_utf8(value)) return custom_error(std::string(kInvalidPathText));
  return scalar_line(yaml_scalar(value, indent().size()));
}

bool YamlEmitter::unsigned_integer(std::uint64_t value) { return scalar_line(std::to_string(value)); }
bool YamlEmitter::boolean(bool value) { return scalar_line(value ? "true" : "false"); }
bool YamlEmitter::unit_variant(std::string_view, std::uint32_t, std::string_view variant) {
  return scalar_line(yaml_scalar(variant, indent().size()));
}
bool YamlEmitter::newtype_variant(std::string_view, std::uint32_t, std::string_view variant,
                                  std::string_view text) {
  // The variant name becomes a YAML tag in front of its text, as in "key: !Name text".
  return scalar_line("!" + std::string(variant) + " " + yaml_scalar(text, indent().size()));
}
bool YamlEmitter::custom_error(std::string message) {
  // A later message never replaces the first one, which is nearest to the cause.
  if (!error_) error_ = std::move(message);
  return false;
}

Result<std::string, std::string> YamlEmitter::finish() {
  if (error_) return Err(*error_);
  return out_;
}

}  // namespace korva::korvaprobe::config
