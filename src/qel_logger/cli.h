#pragma once

// The logging library's settings: the typed configuration record that `init` takes (the `logging` section
// of the program's configuration) and the command-line group that fills the highest configuration layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qel_logger/arg_parser.h"
#include "qel_logger/filter.h"

namespace korva::qel_logger {

// "trace" ... "off"
std::string_view level_filter_name(LevelFilter level);
// "LevelFilter::TRACE" ... "LevelFilter::OFF"
std::string level_filter_debug(LevelFilter level);
// The configuration's rule: the six words in any ASCII case, the numbers 0 (off) to 5 (trace) with an
// optional "+" and leading zeros, the empty text for error.
Result<LevelFilter, std::string> parse_level_filter(std::string_view text);
// The command line's rule: only the six lower-case words.
std::optional<LevelFilter> level_filter_from_word(std::string_view word);

// A count of bytes.
struct ByteSize {
  std::uint64_t bytes = 0;
  auto operator<=>(const ByteSize&) const = default;
};
// "123", "123KiB", "50.84 MB", "12 bits"; fractions are rounded up to whole bytes.
Result<ByteSize, std::string> parse_byte_size(std::string_view text);
// The largest unit that expresses the size with at most three decimals: "10 MiB", "1.5 KB", "500 B".
std::string byte_size_text(ByteSize size);

namespace console {
struct Config {
  LevelFilter level = LevelFilter::Off;
  bool without_time = false;
};
}  // namespace console

namespace file {
struct Config {
  LevelFilter level = LevelFilter::Info;
  std::string directory;
  ByteSize max_size{10000000};
  std::uint32_t max_files_kept = 5;
};
}  // namespace file

namespace otel {
struct Config {
  bool enabled = false;
};
}  // namespace otel

namespace journald {
struct Config {
  LevelFilter level = LevelFilter::Off;
  std::optional<std::string> field_prefix;
};
}  // namespace journald

// The logging section of the configuration.
struct Config {
  console::Config console;
  std::optional<std::string> global_filter;
  std::optional<file::Config> file;
  otel::Config otel;
  journald::Config journald;
};

namespace cli {

// The journald settings used where the configuration gives none: level off, field prefix "QEL".
journald::Config default_field_prefix();

// What the record readers name as expected in configuration errors.
inline constexpr std::string_view kExpecting = "struct Config";

struct FileConfig {
  std::optional<std::string> level;
  std::optional<std::string> directory;
  std::optional<ByteSize> max_size;
  std::optional<std::uint32_t> max_files_kept;
};

struct ConsoleConfig {
  std::optional<std::string> level;
  std::optional<bool> without_time;
};

struct OtelConfig {
  bool enabled = false;
};

struct JournaldConfig {
  std::optional<std::string> level;
  std::optional<std::string> field_prefix;
};

// The command-line form of the logging settings: every value is optional so that only what the command
// line gives overrides the other configuration sources.
struct Cli {
  std::optional<FileConfig> file;
  std::optional<ConsoleConfig> console;
  std::optional<std::string> global_filter;
  std::optional<OtelConfig> otel;
  std::optional<JournaldConfig> journald;
};

// Sets the help section "Logging" and adds the logging options; "Logging" stays the current section.
args::Command& augment_args(args::Command& command);

// Reads the group from the parsed matches, removing the values it reads. The error is the parser's
// message text.
Result<Cli, std::string> from_arg_matches(args::Matches& matches);

}  // namespace cli
}  // namespace korva::qel_logger
