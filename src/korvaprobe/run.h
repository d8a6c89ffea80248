#pragma once

// The probe's async main body. `run` installs the signal handler, starts logging, runs a subcommand when one
// was given, and otherwise starts every component in the fixed order, waits for the first of the five main
// tasks (probe, momo source, scheduler, job data publisher, fastlane publisher) to end and stops in the fixed
// order: the token is cancelled unless the probe ended first; then the momo source task is awaited (it ends
// when the scheduler has dropped the only sender of its command channel) and shut down, unless it ended
// first or failed. Start failures come back as the AppError of their step.
//
// The probe's key pair is generated on threads of its own from before the banner on and awaited at its step,
// so the steps before it overlap with the generation. A stop requested before the key pair is ready stops
// the generation; the tasks started by then stop in the same order, the probe task never having started.
//
//   runtime::Runtime rt = slim ? runtime::Runtime::current_thread() : runtime::Runtime::multi_thread();
//   AppError result = rt.block_on(run(std::move(config), std::move(command), rt));
//
// Ownership decides the stop: `run` keeps no sender of the momo command channel (the scheduler has the only
// one) and no sender of the job data channel (the momo source holds the original, the arbitrator a clone), so
// the momo source ends once the scheduler has ended.

#include <asio/awaitable.hpp>
#include <optional>

#include "korvaprobe/app_error.h"
#include "korvaprobe/cli.h"
#include "korvaprobe/config.h"
#include "runtime/runtime.h"

namespace korva::korvaprobe {

asio::awaitable<AppError> run(config::Config config, std::optional<cli::Command> command,
                              runtime::Runtime& runtime);

}  // namespace korva::korvaprobe
