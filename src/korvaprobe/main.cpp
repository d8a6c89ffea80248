#include <csignal>
#include <cstdio>

#include "korvaprobe/app_error.h"
#include "korvaprobe/cli.h"
#include "korvaprobe/commands.h"
#include "korvaprobe/load.h"
#include "qel_logger/event.h"
#include "qel_logger/logger.h"

using namespace korva::korvaprobe;

int main(int argc, char** argv) {
  // Writing into a closed pipe must give an error to handle, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  cli::Cli parsed = cli::parse_cli(argc, argv);
  std::optional<cli::Command> command = std::move(parsed.command);
  parsed.command.reset();

  auto config = config::load_config(parsed);
  if (!config) return AppError{AppError::Config{config.error()}}.report();

  // Logging starts from the loaded section; its guard flushes the outputs before the process ends.
  std::optional<korva::qel_logger::LoggerGuard> guard = korva::qel_logger::init(config->logging);
  if (command && !std::holds_alternative<cli::ServiceRun>(*command)) {
    AppError result = run_command(*config, *command);
    guard.reset();
    return result.report();
  }
  if (command) KORVA_WARN("korvaprobe", "The 'service-run' command is deprecated and can be omitted.");
  guard.reset();
  // The probe itself (the async main body) is not part of this build yet.
  std::fputs(
      "korvaprobe: the probe cannot run yet; only the subcommands example-config, print-config, "
      "generate-nkey and generate-guid are available\n",
      stderr);
  return 1;
}
