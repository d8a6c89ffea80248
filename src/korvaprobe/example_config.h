#pragma once

// example-config and print-config: the example configuration and the rendering of a configuration as
// YAML or as dotenv lines.

#include <string>
#include <variant>

#include "korvaprobe/cli.h"
#include "korvaprobe/config.h"
#include "korvaprobe/dotenv.h"

namespace korva::korvaprobe::config {

// The built-in defaults with a fresh probe id and a handful of illustrative values.
Config example_config();
// The same with the node name given (for tests of the host-name rule).
Config example_config_for_host(std::string_view node_name);

struct ConfigFormatError {
  enum class Kind { Yaml, Dotenv };
  Kind kind = Kind::Yaml;
  std::string yaml_message;
  EnvFileSerializerError dotenv;
};

Result<std::string, ConfigFormatError> config_to_string(const Config& config, cli::ConfigFormat format);

}  // namespace korva::korvaprobe::config
