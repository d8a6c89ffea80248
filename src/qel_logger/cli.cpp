/*
 * Turns logging settings between text and typed values, and ties them to the command line. The
 * first part reads and prints levels and byte sizes, using a small 128-bit integer so that
 * fractions, bit units and large prefixes are computed without floating point. The second part
 * registers the logging options on a command through augment_args, with parsers that check each
 * value as it is read. After the parse, from_arg_matches takes the values out of the matches and
 * builds the Cli. The two functions are bound by the argument ids, the group names and the stored
 * types, which must agree on both sides.
 */
#include "qel_logger/cli.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "base/utf8.h"
#include "qel_logger/filter.h"

namespace korva::qel_logger {
namespace {

// The position of a word is the numeric value of its LevelFilter, since the code below casts in
// both directions. Reordering the words or the enumerators alone would silently change levels. The
// words also serve as the permitted values of the level options.
constexpr std::array<std::string_view, 6> kLevelWords = {"trace", "debug", "info", "warn", "error", "off"};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Indexes the table without a range check, so the level must be one of the six enumerators.
std::string_view level_filter_name(LevelFilter level) { return kLevelWords[static_cast<std::size_t>(level)]; }

// Upper-cases the word after a fixed prefix, so the info level gives "LevelFilter::INFO".
std::string level_filter_debug(LevelFilter level) {
  std::string name(level_filter_name(level));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "LevelFilter::" + name;
}

// Exact match only: "Info", "3" and empty text all give nullopt. parse_level_filter is the lenient
// counterpart.
std::optional<LevelFilter> level_filter_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
    if (kLevelWords[i] == word) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

// Accepts the six words in any letter case, or a number from 0 to 5 with an optional "+". Empty
// text is not refused but means Error.
Result<LevelFilter, std::string> parse_level_filter(std::string_view text) {
  if (text.empty()) return LevelFilter::Error;
  for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
    if (iequals(text, kLevelWords[i])) return static_cast<LevelFilter>(i);
  }
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // A lone "+" leaves no digits here and so is refused as not numeric.
  bool numeric = !digits.empty();
  unsigned value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      numeric = false;
      break;
    }
    // Once the value is above 5 it stops growing, so a long run of digits cannot overflow and wrap
    // back into range. "600" stays at 6 and is refused, while "03" still gives 3.
    value = value > 5 ? value : value * 10 + static_cast<unsigned>(c - '0');
  }
  if (numeric && value <= 5) {
    // The numbers run opposite to the enumerators: 0 is Off and 5 is Trace. A plain cast of the
    // number would therefore give the wrong level.
    static constexpr LevelFilter kByNumber[] = {LevelFilter::Off,  LevelFilter::Error, LevelFilter::Warn,
                                                LevelFilter::Info, LevelFilter::Debug, LevelFilter::Trace};
    return kByNumber[value];
  }
  return Err(
      std::string("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                  "\"debug\", \"trace\", or a "
                  "number 0-5"));
}

namespace {

// An unsigned 128-bit integer with only what the byte-size arithmetic needs: 32-bit targets have no
// built-in type this wide. Every value here stays far below 2^128.
struct U128 {
  // The high word must be declared first, because the defaulted comparison goes through the
  // members in order of declaration.
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  friend constexpr auto operator<=>(const U128&, const U128&) = default;

  static constexpr U128 of(std::uint64_t value) { return U128{0, value}; }
  static constexpr U128 pow2(unsigned n) { return n >= 64 ? U128{1ull << (n - 64), 0} : U128{0, 1ull << n}; }

  // this * factor + addend, by 32-bit halves of the low word.
  constexpr U128 times_plus(std::uint32_t factor, std::uint32_t addend = 0) const {
    // A 32-bit half times a 32-bit factor plus a 32-bit addend is at most (2^32 - 1) * 2^32, so
    // neither this sum nor the next can overflow 64 bits. The carry out of the low word is the
    // upper half of p1.
    const std::uint64_t p0 = (low & 0xFFFFFFFFu) * factor + addend;
    const std::uint64_t p1 = (low >> 32) * factor + (p0 >> 32);
    return U128{high * factor + (p1 >> 32), (p1 << 32) | (p0 & 0xFFFFFFFFu)};
  }
  // The result must not be negative, so callers compare first. When the low words need a borrow,
  // one is taken from the high word: {1, 0} minus {0, 1} gives {0, 2^64 - 1}.
  constexpr U128 minus(U128 other) const {
    return U128{high - other.high - (low < other.low ? 1 : 0), low - other.low};
  }
  constexpr bool bit(unsigned n) const { return ((n >= 64 ? high >> (n - 64) : low >> n) & 1) != 0; }
};

struct QuotientRemainder {
  U128 quotient;
  U128 remainder;
};

// Binary long division; `divisor` is not zero and below 2^127.
constexpr QuotientRemainder divide(U128 dividend, U128 divisor) {
  QuotientRemainder out;
  for (unsigned n = 128; n-- > 0;) {
    // Shifts the next dividend bit, highest first, into the remainder. The remainder was below the
    // divisor before the shift, so with a divisor below 2^127 no bit is lost at the top.
    out.remainder = U128{(out.remainder.high << 1) | (out.remainder.low >> 63),
                         (out.remainder.low << 1) | (dividend.bit(n) ? 1 : 0)};
    if (out.remainder >= divisor) {
      out.remainder = out.remainder.minus(divisor);
      (n >= 64 ? out.quotient.high : out.quotient.low) |= std::uint64_t{1} << (n % 64);
    }
  }
  return out;
}

struct Unit {
  unsigned base = 1;      // 10 or 2 (1: no prefix)
  unsigned exponent = 0;  // number of base factors
  bool bits = false;      // one eighth
};

// The lead byte gives the length of the sequence, so a two-byte character such as "é" is quoted
// whole instead of being cut in the middle. If the text ends early, substr takes what is left.
std::string quoted_char(std::string_view text, std::size_t at) {
  // The whole UTF-8 sequence starting at `at`.
  std::size_t n = 1;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  return "'" + std::string(text.substr(at, n)) + "'";
}

// Reads an optional prefix, then an optional "B" or "b", and refuses whatever remains. Nothing at
// all means plain bytes. "k" and "kB" give 10^3 bytes, "Ki" and "KiB" give 2^10 bytes. The prefix
// and its "i" ignore case.
Result<Unit, std::string> parse_unit(std::string_view text, std::size_t start) {
  Unit unit;
  std::size_t i = start;
  auto incorrect = [&](std::size_t at, std::string_view expected) {
    std::string msg = "the character " + quoted_char(text, at) + " is incorrect";
    msg += expected.empty() ? " (no character is expected)" : " (" + std::string(expected) + " is expected)";
    return Err(msg);
  };
  if (i >= text.size()) return unit;
  static constexpr std::string_view kPrefixes = "kmgtpe";
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (auto p = kPrefixes.find(first); p != std::string_view::npos) {
    unit.base = 10;
    // The position in the prefix list gives the power: "m" is at 1, so it yields 10^6, or 2^20
    // when an "i" follows.
    unit.exponent = 3 * static_cast<unsigned>(p + 1);
    ++i;
    if (i < text.size() && (text[i] == 'i' || text[i] == 'I')) {
      unit.base = 2;
      unit.exponent = 10 * static_cast<unsigned>(p + 1);
      ++i;
      if (i < text.size() && text[i] != 'B' && text[i] != 'b') return incorrect(i, "'B', 'b'");
    } else if (i < text.size() && text[i] != 'B' && text[i] != 'b') {
      return incorrect(i, "'i', 'I', 'B', 'b'");
    }
  }
  if (i < text.size()) {
    if (text[i] != 'B' && text[i] != 'b') {
      return incorrect(i, unit.exponent == 0 ? "'K', 'M', 'G', 'T', 'P', 'E', 'B', 'b'" : "'B', 'b'");
    }
    // Here case matters: "1 kB" is 1000 bytes, but "1 kb" is 1000 bits, which makes 125 bytes.
    unit.bits = text[i] == 'b';
    ++i;
    if (i < text.size()) {
      std::string_view rest = text.substr(i);
      auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
      };
      const std::string r = lower(rest);
      // A spelled-out "bit" or "bits" means bits whatever the case of its first letter, so this
      // overrides the choice made from "B" above.
      if (r == "it" || r == "its") {
        unit.bits = true;
      } else {
        // Point at the first character that breaks "it"/"its".
        static constexpr std::string_view kIts = "its";
        std::size_t k = 0;
        while (k < r.size() && k < kIts.size() && r[k] == kIts[k]) ++k;
        if (k >= kIts.size()) return incorrect(i + k, "");
        return incorrect(i + k, k == 0 ? "'i'" : k == 1 ? "'t'" : "'s'");
      }
    }
  }
  return unit;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Reads a decimal number and a unit without floating point, and rounds a partial byte up. The
// number must begin with a digit, so ".5" and "-1" are refused.
Result<ByteSize, std::string> parse_byte_size(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && is_space(input[b])) ++b;
  while (e > b && is_space(input[e - 1])) --e;
  const std::string_view text = input.substr(b, e - b);
  if (text.empty()) return Err(std::string("no value can be found"));
  auto not_a_number = [&](std::size_t at) {
    return Err("the character " + quoted_char(text, at) + " is not a number");
  };
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return not_a_number(0);

  // Capping the mantissa at 2^96 leaves room in 128 bits for the next multiplication by ten. The
  // loops keep consuming digits after the cap, so a misplaced character later in the number is
  // still reported before the length.
  const U128 kLimit96 = U128::pow2(96);
  U128 mantissa;
  unsigned fraction_digits = 0;
  bool too_long = false;
  std::size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    mantissa = mantissa.times_plus(10, static_cast<std::uint32_t>(text[i] - '0'));
    if (mantissa >= kLimit96) too_long = true;
    if (too_long) mantissa = kLimit96;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
      // For "5." there is no character after the point, so the error quotes the point itself.
      return not_a_number(i >= text.size() ? i - 1 : i);
    }
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      mantissa = mantissa.times_plus(10, static_cast<std::uint32_t>(text[i] - '0'));
      if (mantissa >= kLimit96) too_long = true;
      if (too_long) mantissa = kLimit96;
      ++fraction_digits;
    }
    if (i < text.size() && text[i] == '.') return not_a_number(i);
  }
  // With at most 28 fraction digits the divisor is no more than 8 * 10^28, well within what divide
  // accepts. Trailing zeros count as digits too.
  if (too_long || fraction_digits > 28) return Err(std::string("value number is too long"));
  const std::string_view number_text = text.substr(0, i);
  while (i < text.size() && text[i] == ' ') ++i;
  auto unit = parse_unit(text, i);
  if (!unit) return Err(unit.error());

  // bytes = ceil(mantissa * base^exponent / (10^fraction_digits * (bits ? 8 : 1))), computed by long
  // division.
  U128 divisor = U128::of(unit->bits ? 8 : 1);
  for (unsigned k = 0; k < fraction_digits; ++k) divisor = divisor.times_plus(10);
  // The message quotes the number without its unit: "16 EiB" reports the value 16.
  auto exceeds = [&] { return Err("the value " + std::string(number_text) + " exceeds the valid range"); };
  auto [quotient, remainder] = divide(mantissa, divisor);
  if (quotient.high != 0) return exceeds();
  std::uint64_t bytes = quotient.low;
  // Multiplies by one base factor at a time and carries the remainder along, so bytes + remainder
  // / divisor stays exact. For "1.5 KiB" the mantissa is 15 and the divisor 10, giving 1 remainder
  // 5. The first doubling gives 3 remainder 0, and nine more give 1536.
  for (unsigned k = 0; k < unit->exponent; ++k) {
    const QuotientRemainder step = divide(remainder.times_plus(unit->base), divisor);
    // The remainder is below the divisor, so this quotient is below the base and the narrowing
    // cast loses nothing.
    const U128 scaled = U128::of(bytes).times_plus(unit->base, static_cast<std::uint32_t>(step.quotient.low));
    if (scaled.high != 0) return exceeds();
    bytes = scaled.low;
    remainder = step.remainder;
  }
  // Rounds up: "9 b" is one byte and one bit, so it becomes 2 bytes. The maximum is checked first
  // because the increment would wrap to zero.
  if (remainder != U128{}) {
    if (bytes == UINT64_MAX) return exceeds();
    ++bytes;
  }
  return ByteSize{bytes};
}

std::string byte_size_text(ByteSize size) {
  struct Named {
    std::string_view name;
    std::uint64_t bytes;
  };
  auto pow = [](std::uint64_t base, unsigned n) {
    std::uint64_t v = 1;
    for (unsigned k = 0; k < n; ++k) v *= base;
    return v;
  };
  // The order must stay from largest to smallest, as the first unit that fits wins. KB fits every
  // size from 1000 up, so the plain "B" form is left for smaller sizes, zero included.
  const Named units[] = {{"EiB", pow(1024, 6)}, {"EB", pow(1000, 6)},  {"PiB", pow(1024, 5)},
                         {"PB", pow(1000, 5)},  {"TiB", pow(1024, 4)}, {"TB", pow(1000, 4)},
                         {"GiB", pow(1024, 3)}, {"GB", pow(1000, 3)},  {"MiB", pow(1024, 2)},
                         {"MB", pow(1000, 2)},  {"KiB", 1024},         {"KB", 1000}};
  for (const Named& u : units) {
    if (u.bytes > size.bytes) continue;
    const QuotientRemainder q = divide(U128::of(size.bytes).times_plus(1000), U128::of(u.bytes));
    if (q.remainder != U128{}) continue;
    const std::uint64_t thousandths = q.quotient.low;
    std::string out = std::to_string(thousandths / 1000);
    unsigned frac = static_cast<unsigned>(thousandths % 1000);
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      // Restores the leading zeros that to_string drops: 1050 has a fraction of 50, which becomes
      // "050" and then ".05" once the trailing zero is removed.
      digits.insert(0, 3 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + " " + std::string(u.name);
  }
  return std::to_string(size.bytes) + " B";
}

namespace cli {

journald::Config default_field_prefix() { return journald::Config{LevelFilter::Off, std::string("QEL")}; }

namespace {

std::vector<args::PossibleValue> level_values() {
  std::vector<args::PossibleValue> out;
  for (std::string_view w : kLevelWords) out.push_back({std::string(w), ""});
  return out;
}

// The limit passed to parse_unsigned makes the cast lossless. The stored type must stay
// std::uint32_t, because from_arg_matches asks for exactly that type.
Result<std::any, std::string> parse_nonzero_u32(const std::string& text) {
  auto v = args::parse_unsigned(text, 0xFFFFFFFFull);
  if (!v) return Err(v.error());
  if (*v == 0) return Err(std::string("number would be zero for non-zero type"));
  return std::any(static_cast<std::uint32_t>(*v));
}

Result<std::any, std::string> parse_size_arg(const std::string& text) {
  auto size = parse_byte_size(text);
  if (!size) return Err(size.error());
  return std::any(*size);
}

// Refuses nothing itself: whatever is not "true" becomes false. The option's possible values are
// what name the two accepted words.
Result<std::any, std::string> parse_bool_arg(const std::string& text) { return std::any(text == "true"); }

// Parses the filter only to report a bad one early, then stores the original text. The Cli
// therefore carries a string, not the parsed filter.
Result<std::any, std::string> parse_filter_arg(const std::string& text) {
  if (!is_utf8(text)) return Err(std::string("invalid UTF-8"));
  auto parsed = parse_filter(text);
  if (!parsed) return Err(parsed.error());
  return std::any(text);
}

// Builds an option that takes one text value and belongs to the common group, plus its own group
// if one is named. Callers adjust kind, parser and possible values afterwards.
args::Arg option(std::string id, std::string long_name, std::string value_name, std::string help,
                 std::string long_help, std::string group) {
  args::Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.long_help = std::move(long_help);
  a.groups = {"qel-logger-cli"};
  if (!group.empty()) a.groups.push_back(std::move(group));
  return a;
}

}  // namespace

args::Command& augment_args(args::Command& command) {
  // Has to come before the options are added, since Command::arg fills in each argument's heading.
  command.next_help_heading("Logging");
  command.group("qel-logger-cli");
  command.group("FileConfig").group("ConsoleConfig").group("OtelConfig").group("JournaldConfig");

  args::Arg file_level = option(
      "file-level", "file-level", "file-level", "Log level for file logs (requires \"--file-directory\" set)",
      "Log level for file logs (requires \"--file-directory\" set).\n\nThe option 'off' "
      "turns off file logging completely.",
      "FileConfig");
  file_level.possible_values = level_values();
  // Command::arg takes its argument by value, so each option must be complete before this call.
  // Later changes to the local variable would not reach the command.
  command.arg(file_level);

  args::Arg directory =
      option("directory", "file-directory", "DIRECTORY", "Directory for rotated log files", "", "FileConfig");
  // Refuses an empty path but makes no UTF-8 check, unlike the filter's parser.
  directory.parse = [](const std::string& text) -> Result<std::any, std::string> {
    if (text.empty()) return Err(std::string("a value is required but none was supplied"));
    return std::any(text);
  };
  command.arg(directory);

  args::Arg max_size =
      option("max_size", "file-max-size", "MAX_SIZE", "Size of log files when they get rotated",
             "Size of log files when they get rotated.\n\nThis option supports byte units like '1 "
             "kiB', and '0.5MB' but also unit less numbers like '1000'.",
             "FileConfig");
  max_size.parse = parse_size_arg;
  command.arg(max_size);

  args::Arg kept = option("max_files_kept", "file-max-files-kept", "MAX_FILES_KEPT",
                          "Number of rotated log files kept", "", "FileConfig");
  kept.parse = parse_nonzero_u32;
  command.arg(kept);

  args::Arg console_level =
      option("console-level", "console-level", "console-level", "Log level for the console output",
             "Log level for the console output.\n\nThe option 'off' turns off console logging "
             "completely",
             "ConsoleConfig");
  console_level.possible_values = level_values();
  command.arg(console_level);

  args::Arg without_time =
      option("console-without-time", "console-without-time", "console-without-time",
             "Remove the timestamp from console logs",
             "Remove the timestamp from console logs.\n\nSetting the flag will remove the "
             "timestamp from console log entries.",
             "ConsoleConfig");
  without_time.kind = args::ArgKind::OptionalValue;
  // The option alone counts as "true", while a written value can still say "false".
  without_time.default_missing = "true";
  without_time.possible_values = {{"true", ""}, {"false", ""}};
  without_time.parse = parse_bool_arg;
  command.arg(without_time);

  args::Arg filter =
      option("global_filter", "global-filter", "GLOBAL_FILTER", "A filter applied to all logs",
             "A filter applied to all logs.\n\nThe filter is a comma-separated list of directives: a "
             "level, or a target followed by '=' and a level, optionally narrowed to spans by name "
             "and field values in brackets, as in 'info,korvaprobe::nats=debug'.",
             "");
  filter.parse = parse_filter_arg;
  command.arg(filter);

  args::Arg otel =
      option("enabled", "otel-enabled", "ENABLED", "Enable to send open telemetry spans to a collector",
             "Enable to send open telemetry spans to a collector.\n\nBy default the spans are sent to a "
             "collector on localhost at port 4318.\n\nThe export is configured through the standard "
             "OpenTelemetry environment variables (OTEL_EXPORTER_OTLP_ENDPOINT and the like).\n\nOnly "
             "export via HTTP is supported.",
             "OtelConfig");
  otel.kind = args::ArgKind::Flag;
  command.arg(otel);

  args::Arg journald_level =
      option("journald-level", "journald-level", "journald-level", "Log level for journald logging",
             "Log level for journald logging.\n\nThe option 'off' turns off journald logging "
             "completely",
             "JournaldConfig");
  journald_level.possible_values = level_values();
  command.arg(journald_level);

  command.arg(option("journald-field-prefix", "journald-field-prefix", "journald-field-prefix",
                     "Prefix for meta data fields for journald logging", "", "JournaldConfig"));
  return command;
}

// Builds each section only if its group was seen in the matches. Values are moved out but the
// groups remain, so call this once per parse: a second call would find the groups without their
// values. A type that differs from the stored one ends the program in remove_one.
Result<Cli, std::string> from_arg_matches(args::Matches& m) {
  Cli cli;
  if (m.contains_group("FileConfig")) {
    cli.file = FileConfig{m.remove_one<std::string>("file-level"), m.remove_one<std::string>("directory"),
                          m.remove_one<ByteSize>("max_size"), m.remove_one<std::uint32_t>("max_files_kept")};
  }
  if (m.contains_group("ConsoleConfig")) {
    cli.console =
        ConsoleConfig{m.remove_one<std::string>("console-level"), m.remove_one<bool>("console-without-time")};
  }
  // Read without a group check because this option belongs only to the common group; if it is
  // absent the result is empty.
  cli.global_filter = m.remove_one<std::string>("global_filter");
  if (m.contains_group("OtelConfig")) {
    auto enabled = m.remove_one<bool>("enabled");
    if (!enabled) return Err(std::string("the following required argument was not provided: enabled"));
    cli.otel = OtelConfig{*enabled};
  }
  if (m.contains_group("JournaldConfig")) {
    cli.journald = JournaldConfig{m.remove_one<std::string>("journald-level"),
                                  m.remove_one<std::string>("journald-field-prefix")};
  }
  return cli;
}

}  // namespace cli
}  // namespace korva::qel_logger
