/*
 * Renders a record as .env text in a single pass. The builder checks a prefix and a separator, and
 * to_string() gives them to a serializer that the record drives: begin_record, then a key before
 * each value, then end_record. The stack of keys mirrors the path to the current value. A leaf
 * joins that path into a name, writes one line and pops its own key, while a nested record's key
 * stays until the record ends. The first error is kept, makes the calls after it return false, and
 * comes out of finish().
 */
#include "korvaprobe/dotenv.h"

#include <cctype>

#include "base/utf8.h"
#include "korvaprobe/load.h"

namespace korva::korvaprobe::config {
namespace {

// The UTF-8 sequence at `i` and its length.
std::string char_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length, so 0xC3 gives 2, and a stray continuation byte counts
  // as one character.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text is clipped, so a caller that advances by the
  // length never passes the end.
  if (i + n > s.size()) n = s.size() - i;
  *len = n;
  return std::string(s.substr(i, n));
}

// Callers test every byte offset. In valid UTF-8 a lead byte never occurs inside another
// character, so a wide space matches just where it really starts.
bool is_white_space(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.substr(i, w.size()) == w) return true;
  }
  return false;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper() is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string PrefixError::text() const {
  if (kind == Kind::InvalidStart) return "expected ASCII letter, found: " + character;
  return "invalid character at position " + std::to_string(position) + ": " + character;
}

std::string SeparatorError::text() const {
  if (kind == Kind::Empty) return "Empty";
  return "InvalidCharacter { position: " + std::to_string(position) + ", character: '" + character + "' }";
}

std::string EnvFileSerializerError::text() const {
  switch (kind) {
    case Kind::ValueWithoutKey:
      return "tried to serialize a value when a key was expected";
    case Kind::KeyWithoutValue:
      return "tried to serialize a key when a value was expected";
    case Kind::KeyWithWhitespace:
      return "tried to serialize a key with contained whitespace";
    case Kind::InvalidPrefix:
      return "invalid prefix: " + detail;
    case Kind::UnsupportedType:
      return "unsupported type: " + detail;
    case Kind::Io:
      return "io error: " + detail;
    case Kind::InvalidUtf8:
      return "invalid utf8: " + detail;
    case Kind::Custom:
      break;
  }
  return detail;
}

Result<EnvFileSerializerBuilder, PrefixError> EnvFileSerializerBuilder::with_prefix(
    std::string_view prefix) const {
  // Works on a copy, so this builder stays as it was even when the prefix is accepted.
  EnvFileSerializerBuilder b = *this;
  std::size_t position = 0;
  for (std::size_t i = 0; i < prefix.size(); ++position) {
    std::size_t len = 1;
    const std::string ch = char_at(prefix, i, &len);
    const auto c = static_cast<unsigned char>(prefix[i]);
    // The first character must be a letter: "_A" and "1A" both fail here. An empty prefix skips
    // the loop and is accepted.
    if (i == 0 && !std::isalpha(c)) return Err(PrefixError{PrefixError::Kind::InvalidStart, 0, ch});
    if (len != 1 || !(c == '_' || std::isalnum(c))) {
      return Err(PrefixError{PrefixError::Kind::InvalidCharacter, position, ch});
    }
    i += len;
  }
  b.prefix_ = upper_ascii(prefix);
  return b;
}

Result<EnvFileSerializerBuilder, SeparatorError> EnvFileSerializerBuilder::with_separator(
    std::string_view separator) const {
  if (separator.empty()) return Err(SeparatorError{SeparatorError::Kind::Empty, 0, ""});
  std::size_t position = 0;
  for (std::size_t i = 0; i < separator.size(); ++position) {
    std::size_t len = 1;
    const std::string ch = char_at(separator, i, &len);
    // A separator may be of any length but holds underscores only: "_-" fails at position 1 with
    // '-'.
    if (ch != "_") return Err(SeparatorError{SeparatorError::Kind::InvalidCharacter, position, ch});
    i += len;
  }
  EnvFileSerializerBuilder b = *this;
  b.separator_ = std::string(separator);
  return b;
}

EnvFileSerializer::EnvFileSerializer(std::string prefix, std::string separator)
    : separator_(std::move(separator)), prefix_(std::move(prefix)) {
  output_.reserve(128);
}

bool EnvFileSerializer::fail(EnvFileSerializerError e) {
  // Later errors are mostly consequences of the first, so they do not replace it.
  if (!error_) error_ = std::move(e);
  return false;
}

bool EnvFileSerializer::begin_record(std::string_view) {
  if (error_) return false;
  ++depth_;
  // The key that led here stays on the stack as part of the path, but it no longer admits a value:
  // a value written before the record's first key is refused.
  expecting_value_ = false;
  return true;
}

bool EnvFileSerializer::end_record() {
  if (error_) return false;
  // Must pair with a begin_record. Going from depth 2 to 1 pops the nested record's key; going
  // from 1 to 0 closes the root and pops nothing.
  --depth_;
  // The record's own key is popped when it ends (the root has none).
  if (depth_ > 0 && !keys_.empty()) keys_.pop_back();
  return true;
}

bool EnvFileSerializer::key(std::string_view key) {
  if (error_) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Checked before the push, so a refused key never reaches the stack.
    if (is_white_space(key, i)) return fail({EnvFileSerializerError::Kind::KeyWithWhitespace, ""});
  }
  keys_.push_back(upper_ascii(key));
  expecting_value_ = true;
  return true;
}

bool EnvFileSerializer::line(const std::string& value) {
  if (error_) return false;
  // The flag also refuses a second value after one key, even while outer keys remain on the stack.
  if (keys_.empty() || !expecting_value_) return fail({EnvFileSerializerError::Kind::ValueWithoutKey, ""});
  std::string l = prefix_;
  // No separator goes between prefix and first key, so the prefix has to bring its own:
  // "KORVAPROBE__" with NATS and URL gives KORVAPROBE__NATS__URL.
  for (std::size_t i = 0; i < keys_.size(); ++i) l += (i ? separator_ : "") + keys_[i];
  output_ += l + "=" + value + "\n";
  keys_.pop_back();
  expecting_value_ = false;
  return true;
}

namespace {

std::string escape_quotes(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    // Escapes exactly the two characters that EnvParser::quoted() unescapes.
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped += c;
  }
  return escaped;
}

}  // namespace

bool EnvFileSerializer::text(std::string_view value) {
  // A loader of .env files hands the text between the quotes to the environment, whose value syntax
  // would turn "123", "true" or "[a]" into a number, a boolean or a list. Such texts get the
  // environment's own quotes inside, so that they read back as the same texts.
  const Value read_back = parse_env_value(value);
  // The text 123 reads back as an integer and is written as "\"123\"", while abc gives "abc". The
  // comparison also catches text that is itself quoted, which would read back without its quotes.
  if (!read_back.text() || *read_back.text() != value) {
    return line("\"" + escape_quotes("\"" + escape_quotes(value) + "\"") + "\"");
  }
  return line("\"" + escape_quotes(value) + "\"");
}

bool EnvFileSerializer::unsigned_integer(std::uint64_t value) { return line(std::to_string(value)); }
bool EnvFileSerializer::boolean(bool value) { return line(value ? "\"true\"" : "\"false\""); }
bool EnvFileSerializer::unit_variant(std::string_view, std::uint32_t, std::string_view variant) {
  return text(variant);
}
bool EnvFileSerializer::newtype_variant(std::string_view, std::uint32_t, std::string_view, std::string_view) {
  // Such a value makes the whole rendering fail, since the error is kept until finish().
  return fail({EnvFileSerializerError::Kind::UnsupportedType, "newtype within enum"});
}
bool EnvFileSerializer::custom_error(std::string message) {
  return fail({EnvFileSerializerError::Kind::Custom, std::move(message)});
}

Result<std::string, EnvFileSerializerError> EnvFileSerializer::finish() {
  if (error_) return Err(*error_);
  // Keys and values are not checked one by one; this single test covers the prefix, names and
  // values together.
  if (!is_utf8(output_)) {
    return Err(EnvFileSerializerError{EnvFileSerializerError::Kind::InvalidUtf8, "invalid utf-8 sequence"});
  }
  return output_;
}

}  // namespace korva::korvaprobe::config
