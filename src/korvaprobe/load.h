#pragma once

// Loading the effective configuration from four layers, highest first: the command line, the YAML
// configuration file, the KORVAPROBE__ environment variables and the built-in defaults.

#include <string>
#include <string_view>
#include <variant>

#include "korvaprobe/cli.h"
#include "korvaprobe/config.h"

namespace korva::korvaprobe::config {

inline constexpr std::string_view kEnvPrefix = "KORVAPROBE__";
inline constexpr std::string_view kEnvSeparator = "__";

struct ConfigLoadError {
  enum class Kind { ReadFile, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;  // the operating system's error text, or what is invalid
};

// Takes the command line without its subcommand. After success every variable whose name begins with
// "KORVAPROBE__" exactly is removed from the process environment.
Result<Config, ConfigLoadError> load_config(const cli::Cli& cli);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// The environment layer made from name=value entries (as in `environ`).
Value environment_layer(const std::vector<std::string>& entries);
// The environment's value syntax: booleans, numbers, [lists], {key=value maps}, "quoted text", else text.
Value parse_env_value(std::string_view text);

}  // namespace korva::korvaprobe::config
