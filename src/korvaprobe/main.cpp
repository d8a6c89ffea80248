#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "korvaprobe/app_error.h"
#include "korvaprobe/cli.h"
#include "korvaprobe/load.h"
#include "korvaprobe/run.h"
#include "runtime/runtime.h"

using namespace korva::korvaprobe;

int main(int argc, char** argv) {
  // Writing into a closed pipe must give an error to handle, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc gives each new thread an arena of its own, up to eight per core, and keeps them all: the blocking
  // threads a burst of module calls starts would leave their share of the heap spread over a hundred arenas.
  // A few arenas hold the same data in less memory.
  mallopt(M_ARENA_MAX, 4);

  cli::Cli parsed = cli::parse_cli(argc, argv);
  std::optional<cli::Command> command = std::move(parsed.command);
  parsed.command.reset();

  auto config = config::load_config(parsed);
  if (!config) return AppError{AppError::Config{config.error()}}.report();

  std::optional<korva::runtime::Runtime> runtime;
  try {
    runtime.emplace(config->probe.slim ? korva::runtime::Runtime::current_thread()
                                       : korva::runtime::Runtime::multi_thread());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  // run() drops its logger guard before it returns, so the standard-error line comes after all log output.
  AppError result = runtime->block_on(run(std::move(*config), std::move(command), *runtime));
  runtime.reset();
  return result.report();
}
