#pragma once

// The program's command line: its definition (options, sections, constraints, subcommands), the parsed
// record `Cli` and its serialized form, the highest configuration layer.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvaprobe/monitoring_endpoint/config.h"
#include "korvaprobe/nats/config.h"
#include "korvaprobe/serializer.h"
#include "momo_source/config.h"
#include "probe/config.h"
#include "publisher/config.h"
#include "qel_crypto/nkey.h"
#include "qel_logger/arg_parser.h"
#include "qel_logger/cli.h"
#include "scheduler/config.h"

namespace korva::korvaprobe {

namespace momo_source_cli {
struct Cli {
  std::optional<std::string> dir;
  std::optional<std::uint64_t> timeout;
  std::optional<Count> channel_size;
};
}  // namespace momo_source_cli

namespace monitoring_endpoint {
struct EndpointCli {
  std::optional<NetworkInterface> interface;
  std::optional<std::uint16_t> port;
};
struct Cli {
  std::optional<bool> enable_endpoint;
  std::optional<Duration> process_check_interval;
  EndpointCli endpoint;
};
}  // namespace monitoring_endpoint

namespace cli {

enum class ConfigFormat { Dotenv, Yaml };

struct PrintConfig {
  ConfigFormat format = ConfigFormat::Yaml;
};
struct GenerateNkey {
  qel_crypto::nkey::KeyPairType keypair_type = qel_crypto::nkey::KeyPairType::User;
};

struct ExampleConfig {
  PrintConfig args;
};
struct PrintConfigCommand {
  PrintConfig args;
};
struct ServiceRun {};
struct GenerateNkeyCommand {
  GenerateNkey args;
};
struct GenerateGuid {};
using Command =
    std::variant<ExampleConfig, PrintConfigCommand, ServiceRun, GenerateNkeyCommand, GenerateGuid>;

struct Cli {
  std::optional<Uuid> id;
  std::optional<std::string> access_key;
  std::optional<std::string> name;
  std::optional<std::string> config;
  std::optional<std::uint64_t> max_scheduling_delay;
  std::optional<std::uint64_t> heartbeat_interval;
  nats::config::Cli nats;
  momo_source_cli::Cli momo;
  qel_logger::cli::Cli logging;
  monitoring_endpoint::Cli observability;
  std::optional<Command> command;
  std::optional<bool> slim;
};

inline constexpr std::string_view kVersion = "3.6.1";

// The whole definition of the command line.
qel_logger::args::Command build_cli_command();

// Parses the arguments (without the program name). Help, version and errors come back as the exit.
Result<Cli, qel_logger::args::Exit> parse_cli_args(const std::vector<std::string>& argv);
// Parses the process arguments; help, version and errors end the process (codes 0 and 2; 1 when the help
// or version text cannot be written).
Cli parse_cli(int argc, char** argv);

// The command-line layer: only the given values, `config` and `command` never.
bool serialize(const Cli& cli, config::Serializer& out);

}  // namespace cli
}  // namespace korva::korvaprobe
