#pragma once

// The auxiliary commands that run on the configuration alone.

#include <string>

#include "korvaprobe/app_error.h"
#include "korvaprobe/cli.h"

namespace korva::korvaprobe {

// Writes the whole text to standard output; false when it could not be written (a closed pipe, a full
// disk), with the reason.
Result<void, std::string> write_stdout(std::string_view text);

// Prints a new NKey pair: labelled with a warning on a terminal, else the seed and the public key alone.
Result<void, AppError> generate_nkey(qel_crypto::nkey::KeyPairType type);

// Runs a subcommand (anything but the probe) with the loaded configuration.
AppError run_command(const config::Config& config, const cli::Command& command);

}  // namespace korva::korvaprobe
