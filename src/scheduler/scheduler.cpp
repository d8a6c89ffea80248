/*
 * Runs one loop that waits for four inputs at once (cancellation, the one-second tick, a timetable
 * job, a job command) and handles one to its end before it waits again. Received commands and
 * periodic jobs that come due share a path: the tick wraps each due job in a Trigger command and
 * hands it to on_command, which leads through handle_command and pass_on to forward. The flag
 * `jobs_changed` lives in the loop's frame and tells the next tick that offsets must be worked out
 * before it asks for due jobs. Timetable jobs bypass that path and send their scan directly.
 */
#include "scheduler/scheduler.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "qel_logger/event.h"
#include "qel_logger/span.h"
#include "qel_logger/span_async.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "subjects/job_id.h"

namespace korva::scheduler {
namespace {

constexpr const char* kTarget = "scheduler";

using subjects::JobCategory;
namespace event = momo_source::instance_event;
using CommandResult = Result<void, Error>;

// The category is part of the identity: number 42 as SensorScan and number 42 as MetaScan are two
// different ids for the momo source.
MomoSourceCommand instance(JobCategory category, std::int32_t job, momo_source::InstanceEvent e) {
  return momo_source::command::Instance{subjects::JobId{category, job}, std::move(e)};
}

momo_source::Settings boxed(momo::SensorSettings settings) {
  return momo_source::Settings(std::move(settings));
}

// The command for the momo source of a job command that the scheduler only passes on: Trigger,
// Unscheduled, MetaScan, Check and Capabilities.
MomoSourceCommand pass_on(JobCommand command) {
  auto& kind = command.kind;
  if (auto* c = std::get_if<JobCommand::Trigger>(&kind)) {
    return instance(JobCategory::SensorScan, c->job, event::Scan{});
  }
  if (auto* c = std::get_if<JobCommand::Unscheduled>(&kind)) {
    return instance(JobCategory::SensorScan, c->job, event::ScanPaused{boxed(std::move(c->settings))});
  }
  if (auto* c = std::get_if<JobCommand::MetaScan>(&kind)) {
    return instance(JobCategory::MetaScan, c->job, event::MetaScan{boxed(std::move(c->settings))});
  }
  if (auto* c = std::get_if<JobCommand::Check>(&kind)) {
    return instance(JobCategory::Check, c->job, event::Check{boxed(std::move(c->settings))});
  }
  // std::get throws on any other alternative, so the kinds that need bookkeeping (Periodic,
  // TriggerAt, Delete, ClearAll) must be handled before a command gets here.
  auto& capabilities = std::get<JobCommand::Capabilities>(kind);
  return momo_source::command::Capabilities{
      momo_source::Box<momo::CapabilitySet>(std::move(capabilities.capabilities))};
}

// Sends, waiting for room; a closed channel hands the command back inside the error.
asio::awaitable<CommandResult> forward(MomoSourceSender& momo, MomoSourceCommand command) {
  auto sent = co_await momo.send(std::move(command));
  if (!sent) co_return Err(Error{Error::Kind::MomoSourceShutDown, std::move(sent.rejected())});
  co_return CommandResult{};
}

// Runs `inner` with the span entered across its suspensions; without a recorded span it runs inline, so that
// a tick of many due jobs spawns no task per job while tracing is off.
template <class T>
asio::awaitable<T> traced(qel_logger::Span span, asio::awaitable<T> inner) {
  if (span.is_none()) co_return co_await std::move(inner);
  co_return co_await qel_logger::in_span(std::move(span), std::move(inner));
}

// Gives the time in the machine's zone, while timetable offsets count from midnight UTC: on a
// machine one hour ahead of UTC, a job with offset 3600 is logged at 02:00:00.
std::string local_time_of_day(runtime::SystemClock::time_point now) {
  const std::time_t t = runtime::SystemClock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

// Whatever is not MomoSourceShutDown gets the second text, so a further kind needs a case of its
// own here.
std::string Error::to_string() const {
  return kind == Kind::MomoSourceShutDown ? "MomoSource has shut down" : "No host in sensor settings";
}

Scheduler::Scheduler(std::uint64_t action_counter, const runtime::Clock& clock)
    : algorithm{action_counter},
      trigger_at(kTimetablePeriod, clock),
      metrics_tx(runtime::make_watch(metrics::Metrics{}).first),
      clock_(&clock) {}

asio::awaitable<Scheduler> Scheduler::run(Scheduler scheduler, JobCommandReceiver commands,
                                          MomoSourceSender momo, runtime::CancellationToken shutdown) {
  {
    runtime::Interval interval(std::chrono::seconds(1), *scheduler.clock_);
    bool jobs_changed = false;
    for (bool running = true; running;) {
      // The case numbers below are the positions of these arguments; reordering the inputs means
      // renumbering the cases. The timetable's guard is evaluated anew on each pass, so a first
      // timetable registered by a command takes part from the next pass on.
      auto input = co_await runtime::select(
          shutdown.on_cancelled(), interval.on_tick(),
          runtime::when(!scheduler.trigger_at.empty(), scheduler.trigger_at.on_next()), commands.on_recv());
      switch (input.index()) {
        case 0:
          KORVA_INFO(kTarget, "Scheduler stop requested");
          running = false;
          break;
        case 1:
          // The length is read when the tick is handled, so it counts the commands still waiting
          // at that moment; the tick publishes it as `channel_load`.
          co_await scheduler.on_tick(commands.len(), jobs_changed, momo, shutdown);
          break;
        case 2:
          co_await scheduler.on_timetable(std::get<2>(input), momo);
          break;
        case 3: {
          auto& command = std::get<3>(input);
          // An empty value means that the channel is closed and drained, which ends the loop
          // without touching the token.
          if (!command) {
            running = false;
            break;
          }
          const auto done = co_await scheduler.on_command(std::move(*command), momo, jobs_changed);
          if (done) break;
          KORVA_ERROR(kTarget, done.error().to_string());
          // Cancelling does not leave the loop by itself; a later pass sees the token and stops
          // there. A job without a host is only logged and the loop goes on.
          if (done.error().kind == Error::Kind::MomoSourceShutDown) shutdown.cancel();
          break;
        }
      }
    }
  }
  // The momo source's channel closes once its last sender is gone: let go of ours before returning.
  { const MomoSourceSender released = std::move(momo); }
  { const JobCommandReceiver released = std::move(commands); }
  co_return std::move(scheduler);
}

asio::awaitable<Result<void, Error>> Scheduler::on_command(JobCommand command, MomoSourceSender& momo,
                                                           bool& jobs_changed) {
  qel_logger::Span span = KORVA_TRACE_SPAN(kTarget, "on_command");
  // Calling the coroutine runs none of its body, since an asio awaitable starts when it is
  // awaited; the work therefore happens inside the span. The references passed on stay valid
  // because this frame waits for the result.
  auto handled = handle_command(std::move(command), momo, jobs_changed);
  co_return co_await traced(std::move(span), std::move(handled));
}

asio::awaitable<Result<void, Error>> Scheduler::handle_command(JobCommand command, MomoSourceSender& momo,
                                                               bool& jobs_changed) {
  // Each command for the momo source is built in a named value before the send: g++ 12 destroys temporaries
  // of a co_await's full expression twice.
  auto& kind = command.kind;
  if (auto* c = std::get_if<JobCommand::Periodic>(&kind)) {
    const auto host = c->settings.host();
    // Refused before anything is sent, so neither the momo source nor an existing listing of the
    // job is affected.
    if (!host) co_return Err(Error{Error::Kind::NoHost, std::nullopt});
    // Copied out before the settings are moved into the create command, because the listing needs
    // the name after the send.
    std::string host_copy(*host);
    MomoSourceCommand create =
        instance(JobCategory::SensorScan, c->job, event::Create{boxed(std::move(c->settings))});
    auto sent = co_await forward(momo, std::move(create));
    if (!sent) co_return sent;
    // The offset 0 is provisional: the flag set next makes the coming tick assign offsets before
    // it looks for due jobs.
    periodic.add(std::move(host_copy), Job{c->job, c->interval, 0});
    // Set to true here alone. Deleting jobs does not set it, so the remaining jobs keep their
    // offsets until another periodic job is added.
    jobs_changed = true;
    co_return sent;
  }
  if (auto* c = std::get_if<JobCommand::TriggerAt>(&kind)) {
    MomoSourceCommand create =
        instance(JobCategory::SensorScan, c->job, event::Create{boxed(std::move(c->settings))});
    auto sent = co_await forward(momo, std::move(create));
    // Registration reads the time of day after the send, so offsets that passed while the send
    // waited are left for the next day. With offsets 3600 and 7200 and a send that completes at
    // second 3601, the first scan is at 7200.
    if (sent) trigger_at.register_job(c->job, std::move(c->offsets));
    co_return sent;
  }
  if (auto* c = std::get_if<JobCommand::Delete>(&kind)) {
    // Sent whether or not the scheduler holds the job. An id found in neither listing only causes
    // the warning below, and the command still counts as handled.
    MomoSourceCommand destroy = instance(JobCategory::SensorScan, c->job, event::Destroy{});
    auto sent = co_await forward(momo, std::move(destroy));
    if (!sent) co_return sent;
    // A job both periodic and in a timetable loses only its periodic listing.
    if (!periodic.remove(c->job) && !trigger_at.remove(c->job)) {
      KORVA_WARN(kTarget, "Job not registered in scheduler", {"job_id", c->job});
    }
    co_return sent;
  }
  // Both listings are emptied only after the send succeeded; the tick counter is not reset.
  if (std::holds_alternative<JobCommand::ClearAll>(kind)) {
    MomoSourceCommand destroy_all = momo_source::command::DestroyAll{};
    auto sent = co_await forward(momo, std::move(destroy_all));
    if (!sent) co_return sent;
    periodic.clear();
    trigger_at.clear();
    co_return sent;
  }
  // The four kinds with bookkeeping have returned by now, which is what pass_on relies on. `kind`
  // refers into the command moved here and must not be used afterwards.
  MomoSourceCommand passed_on = pass_on(std::move(command));
  co_return co_await forward(momo, std::move(passed_on));
}

asio::awaitable<void> Scheduler::on_tick(std::size_t channel_load, bool& jobs_changed, MomoSourceSender& momo,
                                         const runtime::CancellationToken& shutdown) {
  qel_logger::Span span = KORVA_TRACE_SPAN(kTarget, "on_tick");
  auto ticked = tick(channel_load, jobs_changed, momo, shutdown);
  co_await traced(std::move(span), std::move(ticked));
}

asio::awaitable<void> Scheduler::tick(std::size_t channel_load, bool& jobs_changed, MomoSourceSender& momo,
                                      const runtime::CancellationToken& shutdown) {
  // However many jobs were added since the last tick, the offsets are computed once, and before
  // due_jobs, which compares against them.
  if (jobs_changed) {
    jobs_changed = false;
    algorithm.assign_offsets(periodic);
  }
  const std::vector<std::int32_t> due = algorithm.due_jobs(periodic);
  metrics_tx.send_if_modified([&](metrics::Metrics& m) {
    // A second with nothing due and an unchanged load reports no modification. Otherwise the count
    // grows by the number of due jobs, before their scans are sent: three due jobs raise
    // `sensor_scan_count` by 3.
    if (due.empty() && m.channel_load == channel_load) return false;
    m.sensor_scan_count += due.size();
    m.channel_load = channel_load;
    return true;
  });
  for (const std::int32_t job : due) {
    JobCommand trigger{JobCommand::Trigger{job}};
    const auto done = co_await on_command(std::move(trigger), momo, jobs_changed);
    if (done) continue;
    KORVA_ERROR(kTarget, done.error().to_string());
    if (done.error().kind == Error::Kind::MomoSourceShutDown) {
      // The remaining due jobs are given up, as their sends would meet the same closed channel.
      shutdown.cancel();
      break;
    }
  }
}

// The scan goes straight to the momo source; `sensor_scan_count` is raised only by the tick and
// does not include it.
asio::awaitable<void> Scheduler::on_timetable(std::int32_t job, MomoSourceSender& momo) {
  KORVA_TRACE(kTarget,
              "Trigger for " + std::to_string(job) + " at " + local_time_of_day(clock_->system_now()));
  MomoSourceCommand scan = instance(JobCategory::SensorScan, job, event::Scan{});
  auto sent = co_await momo.send(std::move(scan));
  if (!sent) KORVA_WARN(kTarget, "Failed to forward trigger-at scan");
}

std::string Scheduler::debug() const {
  return "Scheduler { algorithm: " + algorithm.debug() + ", periodic: " + periodic.debug() +
         ", trigger_at: <timetable>, metrics_tx: WatchSender(" + metrics_tx.get().debug() + ") }";
}

}  // namespace korva::scheduler
