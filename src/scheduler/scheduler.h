#pragma once

// The scheduler task: takes the probe's job commands, turns each into one command for the momo source, and
// keeps the bookkeeping that makes scans happen later without further requests: periodic jobs spread per
// host over a one-second tick (periodic.h) and timetables of times of the UTC day (trigger_at.h).
//
//   Scheduler scheduler(0);
//   auto metrics = scheduler.metrics_tx.subscribe();          // for the monitoring endpoint
//   Scheduler finished = co_await Scheduler::run(std::move(scheduler), std::move(job_commands),
//                                                momo_commands, shutdown);
//   KORVA_INFO("korvaprobe", "Scheduler finished", {"result", finished.debug()});
//
// Every command for the momo source is sent first, waiting for room; only after the send succeeded does the
// scheduler record the job, so a job whose command never reached the momo source is never scheduled. While a
// send waits, nothing else is handled; ticks missed meanwhile are skipped, not replayed. The loop ends when
// the shutdown token is cancelled ("Scheduler stop requested") or, silently, when the job-command channel is
// closed and drained. A closed momo-source channel cancels the token. Log targets: scheduler and its files.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "momo_source/command.h"
#include "probe/job_command.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "scheduler/metrics.h"
#include "scheduler/periodic.h"
#include "scheduler/trigger_at.h"

namespace korva::scheduler {

using momo_source::MomoSourceCommand;
using probe::JobCommand;
using JobCommandReceiver = runtime::Receiver<JobCommand>;
using MomoSourceSender = runtime::Sender<MomoSourceCommand>;
using MetricsSender = runtime::WatchSender<metrics::Metrics>;

// The error of one command.
struct Error {
  enum class Kind : std::uint8_t {
    // The momo source's channel is closed; `unsent` holds the command that could not be sent.
    MomoSourceShutDown,
    // A periodic job whose settings have no "host" value.
    NoHost,
  };
  Kind kind;
  std::optional<MomoSourceCommand> unsent;

  // "MomoSource has shut down" / "No host in sensor settings".
  std::string to_string() const;
};

// The seconds of the timetables' repeating cycle: one day.
inline constexpr std::uint32_t kTimetablePeriod = 86400;

class Scheduler {
 public:
  // Empty bookkeeping, the tick counter at `action_counter`, metrics all zero. Ticks, timetables and the
  // time of day come from `clock`, which must outlive the scheduler.
  explicit Scheduler(std::uint64_t action_counter, const runtime::Clock& clock = runtime::real_clock());

  // The task body; returns the scheduler with its jobs and timetables when the loop ends.
  static asio::awaitable<Scheduler> run(Scheduler scheduler, JobCommandReceiver commands,
                                        MomoSourceSender momo, runtime::CancellationToken shutdown);

  // Handles one command; sets `jobs_changed` when a periodic job was added.
  asio::awaitable<Result<void, Error>> on_command(JobCommand command, MomoSourceSender& momo,
                                                  bool& jobs_changed);
  // The once-a-second step: offsets (if jobs were added), due jobs, metrics, then a scan for each due job.
  asio::awaitable<void> on_tick(std::size_t channel_load, bool& jobs_changed, MomoSourceSender& momo,
                                const runtime::CancellationToken& shutdown);

  // "Scheduler { algorithm: Quelm { .. }, periodic: Periodic(..), trigger_at: <timetable>, metrics_tx: .. }".
  std::string debug() const;

  Quelm algorithm;
  Periodic periodic;
  Timetable trigger_at;
  MetricsSender metrics_tx;

 private:
  asio::awaitable<Result<void, Error>> handle_command(JobCommand command, MomoSourceSender& momo,
                                                      bool& jobs_changed);
  asio::awaitable<void> tick(std::size_t channel_load, bool& jobs_changed, MomoSourceSender& momo,
                             const runtime::CancellationToken& shutdown);
  asio::awaitable<void> on_timetable(std::int32_t job, MomoSourceSender& momo);

  const runtime::Clock* clock_;
};

}  // namespace korva::scheduler
