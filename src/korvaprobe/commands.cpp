/*
 * Runs the subcommands that print a result and finish: the example or loaded configuration, a new
 * key pair, a new UUID. `run_command` picks the branch by the variant's alternative, builds the
 * complete text and only then hands it to `write_stdout`, so a failed conversion prints nothing.
 * Success and failure both come back as an `AppError` value.
 */
#include "korvaprobe/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korva::korvaprobe {

Result<void, std::string> write_stdout(std::string_view text) {
  // One `write` may take only part of the text, so the loop drops what was taken and goes on with
  // the rest; empty text succeeds without a call.
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return Err(std::string(std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

AppError output_result(const Result<void, std::string>& written) {
  if (!written) return AppError{AppError::Output{written.error()}};
  return AppError{AppError::Success{}};
}

}  // namespace

Result<void, AppError> generate_nkey(qel_crypto::nkey::KeyPairType type) {
  auto pair = qel_crypto::nkey::KeyPair::generate(type);
  if (!pair) return Err(AppError{AppError::Nkey{pair.error()}});
  // Both texts are made before anything is written.
  const std::string public_key = pair->public_key();
  const std::string seed = pair->seed();
  std::string text;
  if (::isatty(STDOUT_FILENO)) {
    text = "Remember that the seed is private - treat it as a secret.\nseed_nkey: " + seed +
           "\npublic_nkey: " + public_key + "\n";
  } else {
    // A reader of the pipe depends on this order: the seed on the first line, the public key on
    // the second.
    text = seed + "\n" + public_key + "\n";
  }
  auto written = write_stdout(text);
  if (!written) return Err(AppError{AppError::Output{written.error()}});
  return {};
}

AppError run_command(const config::Config& config, const cli::Command& command) {
  if (auto* example = std::get_if<cli::ExampleConfig>(&command)) {
    auto text = config::config_to_string(config::example_config(), example->args.format);
    if (!text) return AppError{AppError::ConfigConversion{text.error()}};
    return output_result(write_stdout(*text + "\n"));
  }
  if (auto* print = std::get_if<cli::PrintConfigCommand>(&command)) {
    auto text = config::config_to_string(config, print->args.format);
    if (!text) return AppError{AppError::ConfigConversion{text.error()}};
    return output_result(write_stdout(*text + "\n"));
  }
  if (auto* nkey = std::get_if<cli::GenerateNkeyCommand>(&command)) {
    auto done = generate_nkey(nkey->args.keypair_type);
    if (!done) return done.error();
    return AppError{AppError::Success{}};
  }
  if (std::holds_alternative<cli::GenerateGuid>(command)) {
    return output_result(write_stdout(Uuid::new_v4().hyphenated() + "\n"));
  }
  // `ServiceRun` ends up here and counts as success with nothing done.
  return AppError{AppError::Success{}};
}

}  // namespace korva::korvaprobe
