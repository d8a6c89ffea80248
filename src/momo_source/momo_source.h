#pragma once

// The momo source: runs every job inside its monitoring module. It owns one Instance per job, takes the
// scheduler's commands from its inbound channel, turns each command and each completed module operation into
// an instance event, applies it with the state machine and carries out the resulting effect: module
// operations go to the runtime's blocking pool under the momo time-out, instance failures go to the job data
// channel as error messages (never waiting), and the four metrics counts go to a watch channel. A blocking
// task reports the end of its module call straight to the task through a channel of operation ends; one alarm
// for the oldest deadline of the running operations stands for all their time-outs.
//
//   auto source = MomoSource::create(std::move(store), config.timeout.to_chrono(), runtime)
//                     .with_error_sender(job_data_sender);
//   auto zombies = source.subscribe_zombies();                    // the endpoint and the watchdog
//   MomoSource back = co_await run_momo_source(std::move(source), std::move(inbound));
//   co_await back.shutdown();                                    // destroys what is left
//
// One task owns the source; nothing in it is shared except through channels. The completions of module
// operations are applied one at a time on that task, so an instance's state never races. Instances whose
// module call hung or whose destruction failed are zombies: they are left alone and counted.
// Log target "momo_source" (effects "momo_source::effect", operations "momo_source::operation").

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "momo/momo_store.h"
#include "momo/monitoring_module.h"
#include "momo_source/command.h"
#include "momo_source/error.h"
#include "momo_source/instance.h"
#include "momo_source/metrics.h"
#include "momo_source/operation.h"
#include "protobuf_messages/packed_element.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "subjects/job_id.h"

namespace korva::momo_source {

using Instances = std::unordered_map<subjects::JobId, Instance>;

// "{JobId { category: SensorScan, id: 1 }: Instance { state: Idle, module_id: 0 }, ...}" in map order.
std::string debug_string(const Instances& instances);

// An applied event: the job's module and what to do.
struct ModuleEffect {
  momo::MonitoringModule module;
  Effect effect;
};

class MomoSource {
 public:
  // A source without instances, operations or error sender, its metrics at zero. Module operations run on
  // the runtime's blocking pool; the runtime outlives the operations the source starts.
  static MomoSource create(momo::MomoStore store, std::chrono::seconds timeout, runtime::Runtime& runtime);

  MomoSource(MomoSource&&) noexcept = default;
  MomoSource& operator=(MomoSource&&) noexcept = default;
  MomoSource(const MomoSource&) = delete;
  MomoSource& operator=(const MomoSource&) = delete;
  ~MomoSource() = default;

  // Instance error messages go to `sender` (replacing an earlier one); without one they are dropped.
  MomoSource with_error_sender(runtime::Sender<protobuf_messages::PackedElement> sender) &&;

  // A new receiver of the metrics channel.
  runtime::WatchReceiver<metrics::Metrics> subscribe_zombies() const;

  // Applies the event to the job's instance, creating the instance when the event does that.
  Result<ModuleEffect, MomoSourceError> on_event(subjects::JobId job, InstanceEvent event);
  // Destroys every instance that is not a zombie.
  void on_destroy_all();
  // Carries the effect out: logs, removes the instance, sends the error message or starts the operation.
  void process_effect(subjects::JobId job, const momo::MonitoringModule& module, Effect effect);
  // Handles one command of the inbound channel (or a completion in command form).
  void handle(MomoSourceCommand command);
  // Recomputes the counts; wakes the receivers only when one changed.
  void update_metrics(std::size_t channel_load);

  // Applies the completions of running operations until only zombies are left or nothing runs.
  asio::awaitable<void> drain(std::size_t channel_load);
  // After the task returned: destroys every instance that is not a zombie and drains.
  asio::awaitable<void> shutdown();

  const Instances& instances() const { return instances_; }
  std::size_t open_requests() const { return running_.size(); }
  const momo::MomoStore& store() const { return store_; }

 private:
  MomoSource(momo::MomoStore store, std::chrono::seconds timeout, runtime::Runtime& runtime,
             std::pair<runtime::Sender<OperationEnd>, runtime::Receiver<OperationEnd>> ends);

  // An applied event inside the source: the job's module (one of the store's, which outlive the effect's
  // processing) and the effect.
  struct Applied {
    const momo::MonitoringModule* module = nullptr;
    Effect effect;
  };

  // The work of on_event, handle and process_effect on events, commands and effects they consume in place,
  // so that the task's loop moves none of them from call to call.
  Result<Applied, MomoSourceError> apply_event(subjects::JobId job, InstanceEvent& event);
  void dispatch(MomoSourceCommand& command);
  // An Instance command: apply_event, then carry_out; ERROR "Failed to process event" when it fails.
  void handle_event(subjects::JobId job, InstanceEvent& event);
  void carry_out(subjects::JobId job, const momo::MonitoringModule& module, Effect& effect);

  // The state machine on one stored instance, keeping the zombie count.
  Effect apply(Instance& instance, InstanceEvent& event);
  Result<Applied, MomoSourceError> apply_event_to_instance(Instance& instance, InstanceEvent& event);
  Result<Applied, MomoSourceError> create_instance(subjects::JobId job, InstanceEvent& event);
  void start_operation(subjects::JobId job, const momo::MonitoringModule& module, OperationType type,
                       std::optional<Settings> settings);
  bool only_zombies() const { return zombies_ >= instances_.size(); }
  // The completion of a reported end; nullopt when its operation had timed out before.
  std::optional<OperationOutcome> finished(const OperationEnd& end);
  // The completion of the oldest operation if its deadline has passed.
  std::optional<OperationOutcome> expired();
  // Handles a command, or a completion in command form, as the task loop does.
  void receive(MomoSourceCommand& command);
  void receive(const OperationOutcome& outcome);
  // Applies a completion while draining.
  void service(const OperationOutcome& outcome, std::size_t channel_load);

  friend asio::awaitable<MomoSource> run_momo_source(MomoSource source,
                                                     runtime::Receiver<MomoSourceCommand> inbound);

  std::chrono::seconds timeout_;
  momo::MomoStore store_;
  Instances instances_;
  std::size_t zombies_ = 0;
  RunningOperations running_;
  runtime::Sender<OperationEnd> ends_tx_;
  runtime::Receiver<OperationEnd> ends_rx_;
  runtime::WatchSender<metrics::Metrics> metrics_;
  std::optional<runtime::Sender<protobuf_messages::PackedElement>> error_sender_;
  runtime::Runtime* runtime_;
};

// The task body: handles commands and completions until the inbound channel closes, drains the running
// operations and returns the source. Logs INFO "Momo source shut down." at the end.
asio::awaitable<MomoSource> run_momo_source(MomoSource source, runtime::Receiver<MomoSourceCommand> inbound);

}  // namespace korva::momo_source
