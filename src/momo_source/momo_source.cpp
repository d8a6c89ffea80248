#include "momo_source/momo_source.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "momo_source/alarm.h"
#include "momo_source/entered_span.h"
#include "momo_source/instance/state_machine.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace korva::momo_source {
namespace {

constexpr const char* kTarget = "momo_source";

using subjects::JobId;

// The settings an event carries, if any.
const Settings* carried_settings(const InstanceEvent& event) {
  return std::visit(
      [](const auto& e) -> const Settings* {
        if constexpr (requires { e.settings; }) {
          return &e.settings;
        } else {
          return nullptr;
        }
      },
      event);
}

// The error as on_event returns it, moved alternative by alternative: GCC 12 warns of a read of an
// uninitialized member (-Wmaybe-uninitialized) when the whole error variant is moved into Err.
Result<ModuleEffect, MomoSourceError> failed(MomoSourceError& error) {
  return std::visit([](auto& e) -> Result<ModuleEffect, MomoSourceError> { return Err(std::move(e)); },
                    error);
}

}  // namespace

std::string debug_string(const Instances& instances) {
  std::string out = "{";
  bool first = true;
  for (const auto& [job, instance] : instances) {
    if (!first) out += ", ";
    first = false;
    out += subjects::job_id_debug(job) + ": " + debug_string(instance);
  }
  out += '}';
  return out;
}

MomoSource::MomoSource(momo::MomoStore store, std::chrono::seconds timeout, runtime::Runtime& runtime,
                       std::pair<runtime::Sender<OperationEnd>, runtime::Receiver<OperationEnd>> ends)
    : timeout_(timeout),
      store_(std::move(store)),
      ends_tx_(std::move(ends.first)),
      ends_rx_(std::move(ends.second)),
      metrics_(runtime::make_watch(metrics::Metrics{}).first),
      runtime_(&runtime) {}

MomoSource MomoSource::create(momo::MomoStore store, std::chrono::seconds timeout,
                              runtime::Runtime& runtime) {
  // Room for one end of every operation that can run, so that a blocking task never finds it full.
  return MomoSource(std::move(store), timeout, runtime, runtime::make_channel<OperationEnd>(UINT32_MAX));
}

MomoSource MomoSource::with_error_sender(runtime::Sender<protobuf_messages::PackedElement> sender) && {
  error_sender_.emplace(std::move(sender));
  return std::move(*this);
}

runtime::WatchReceiver<metrics::Metrics> MomoSource::subscribe_zombies() const {
  return metrics_.subscribe();
}

Effect MomoSource::apply(Instance& instance, InstanceEvent& event) {
  const bool was_zombie = is_zombie(instance.state);
  Effect effect = instance::on_event(instance.state, std::move(event));
  const bool zombie = is_zombie(instance.state);
  if (zombie && !was_zombie) ++zombies_;
  if (!zombie && was_zombie) --zombies_;
  return effect;
}

Result<ModuleEffect, MomoSourceError> MomoSource::on_event(JobId job, InstanceEvent event) {
  auto applied = apply_event(job, event);
  if (!applied) return failed(applied.error());
  return ModuleEffect{*applied->module, std::move(applied->effect)};
}

Result<MomoSource::Applied, MomoSourceError> MomoSource::apply_event(JobId job, InstanceEvent& event) {
  const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "on_event", {"job_id", subjects::job_id_display(job)}));
  const auto found = instances_.find(job);
  if (found == instances_.end()) return create_instance(job, event);
  return apply_event_to_instance(found->second, event);
}

Result<MomoSource::Applied, MomoSourceError> MomoSource::apply_event_to_instance(Instance& instance,
                                                                                 InstanceEvent& event) {
  const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "apply_event_to_instance"));
  if (const auto* create = std::get_if<instance_event::Create>(&event)) {
    auto found = store_.find_module(*create->settings);
    if (!found) return Err(momo_source_error::MomoNotFound{});
    if (found->index != instance.module_id) {
      KORVA_WARN(kTarget, "Module ID mismatch", {"module_id", instance.module_id});
      return Err(momo_source_error::DifferentMomo{create->settings->data().name()});
    }
    // The module found is the store's module at that index.
    return Applied{&store_.modules[found->index], apply(instance, event)};
  }
  if (instance.module_id >= store_.modules.size()) return Err(momo_source_error::MomoNotFound{});
  KORVA_TRACE(kTarget, "", {"module_id", instance.module_id});
  return Applied{&store_.modules[instance.module_id], apply(instance, event)};
}

Result<MomoSource::Applied, MomoSourceError> MomoSource::create_instance(JobId job, InstanceEvent& event) {
  const EnteredSpan span(
      KORVA_TRACE_SPAN(kTarget, "create_instance", {"job_id", subjects::job_id_display(job)}));
  const Settings* settings = carried_settings(event);
  const bool sensor = std::holds_alternative<instance_event::Create>(event) ||
                      std::holds_alternative<instance_event::ScanPaused>(event);
  const bool one_shot = std::holds_alternative<instance_event::MetaScan>(event) ||
                        std::holds_alternative<instance_event::Check>(event);
  if (!sensor && !one_shot) return Err(momo_source_error::NotCreating{std::move(event)});
  auto found = store_.find_module(**settings);
  if (!found) return Err(momo_source_error::MomoNotFound{});
  const std::uint64_t module_id = found->index;
  // The module found is the store's module at that index.
  const momo::MonitoringModule* module = &store_.modules[module_id];
  auto stored = [&](InstanceState state, Effect effect) -> Result<Applied, MomoSourceError> {
    instances_.insert_or_assign(job, Instance{std::move(state), module_id});
    return Applied{module, std::move(effect)};
  };
  if (auto* meta = std::get_if<instance_event::MetaScan>(&event)) {
    return stored(instance_state::MetaScanning{}, effect::ExecuteMetaScan{std::move(meta->settings)});
  }
  if (auto* check = std::get_if<instance_event::Check>(&event)) {
    return stored(instance_state::Checking{}, effect::ExecuteCheck{std::move(check->settings)});
  }
  // Borrowed from the settings, which stay where they are while the event or the effect holds them.
  const std::string_view sensor_name = found->sensor_name;
  std::optional<CapabilitySet> missing = store_.requirements(module_id, sensor_name);
  if (!missing) return Err(momo_source_error::NoRequirements{std::string(sensor_name), module_id});
  const bool create = std::holds_alternative<instance_event::Create>(event);
  if (!missing->empty()) {
    KORVA_ERROR(kTarget, "", {"module_id", module_id}, {"missing_capabilities", debug_string(*missing)});
    if (!create)
      return Applied{module, effect::EmitError{failure_kind::MissingCapabilities{std::move(*missing)}}};
    return stored(instance_state::Failed{failure_kind::MissingCapabilities{std::move(*missing)}},
                  effect::Noop{});
  }
  if (!create) {
    return stored(
        instance_state::Creating{follow_up::ScanDestroy{}},
        effect::CreateSensorInstance{std::move(std::get<instance_event::ScanPaused>(event).settings)});
  }
  Settings& create_settings = std::get<instance_event::Create>(event).settings;
  if (create_settings->simulate()) {
    KORVA_INFO(kTarget, "Simulating error for " + std::string(sensor_name));
    return stored(instance_state::Failed{failure_kind::Simulation{}}, effect::Noop{});
  }
  KORVA_INFO(kTarget, "creating instance");
  return stored(instance_state::Creating{follow_up::Nothing{}},
                effect::CreateSensorInstance{std::move(create_settings)});
}

void MomoSource::on_destroy_all() {
  const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "on_destroy_all"));
  std::vector<std::tuple<momo::MonitoringModule, Effect, JobId>> collected;
  for (auto& [job, instance] : instances_) {
    if (is_zombie(instance.state)) {
      KORVA_WARN(kTarget, "skipping destruction for undead momo");
      continue;
    }
    // Checked before the state machine runs, so that an instance without module keeps its state.
    if (instance.module_id >= store_.modules.size()) {
      KORVA_ERROR(kTarget, "No momo at registered index", {"instance.module_id", instance.module_id});
      continue;
    }
    InstanceEvent destroy = instance_event::Destroy{};
    Effect effect = apply(instance, destroy);
    collected.emplace_back(store_.modules[instance.module_id], std::move(effect), job);
  }
  for (auto& [module, effect, job] : collected) carry_out(job, module, effect);
}

void MomoSource::handle(MomoSourceCommand command) { dispatch(command); }

void MomoSource::handle_event(JobId job, InstanceEvent& event) {
  auto applied = apply_event(job, event);
  if (!applied) {
    KORVA_ERROR(kTarget, "Failed to process event", {"error", display_string(applied.error())});
    return;
  }
  carry_out(job, *applied->module, applied->effect);
}

void MomoSource::dispatch(MomoSourceCommand& command) {
  if (auto* instance = std::get_if<command::Instance>(&command)) {
    handle_event(instance->job, instance->event);
  } else if (std::holds_alternative<command::DestroyAll>(command)) {
    on_destroy_all();
  } else {
    store_.set_capabilities(*std::get<command::Capabilities>(command).capabilities);
  }
}

void MomoSource::update_metrics(std::size_t channel_load) {
  metrics_.send_if_changed(metrics::Metrics{
      .zombie_count = zombies_,
      .instance_count = instances_.size(),
      .open_requests = running_.size(),
      .channel_load = channel_load,
  });
}

std::optional<OperationOutcome> MomoSource::finished(const OperationEnd& end) {
  const auto operation = running_.finish(end.id);
  if (!operation) return std::nullopt;
  return observe_momo_operation(operation->job, operation->type, end.end);
}

std::optional<OperationOutcome> MomoSource::expired() {
  const auto operation = running_.take_expired(runtime::steady_now());
  if (!operation) return std::nullopt;
  return observe_momo_timeout(operation->job, operation->type, timeout_);
}

void MomoSource::receive(MomoSourceCommand& command) {
  KORVA_TRACE(kTarget, "Received", {"action", debug_string(command)});
  dispatch(command);
}

void MomoSource::receive(const OperationOutcome& outcome) {
  KORVA_TRACE(
      kTarget, "Received",
      {"action",
       debug_string(MomoSourceCommand(command::Instance{outcome.job, completion_event(outcome.completed)}))});
  InstanceEvent event = completion_event(outcome.completed);
  handle_event(outcome.job, event);
}

void MomoSource::service(const OperationOutcome& outcome, std::size_t channel_load) {
  KORVA_TRACE(kTarget, "Servicing remaining momo event", {"sensor_id", subjects::job_id_display(outcome.job)},
              {"event", std::string(debug_string(outcome.completed))});
  InstanceEvent event = completion_event(outcome.completed);
  auto applied = apply_event(outcome.job, event);
  if (applied) {
    carry_out(outcome.job, *applied->module, applied->effect);
  } else {
    KORVA_ERROR(kTarget, "Failed to process event during shutdown",
                {"error", display_string(applied.error())});
  }
  update_metrics(channel_load);
}

asio::awaitable<void> MomoSource::drain(std::size_t channel_load) {
  Alarm alarm(co_await asio::this_coro::executor);
  while (!only_zombies() && !running_.empty()) {
    auto input = co_await runtime::select(
        ends_rx_.on_recv(), runtime::when(alarm.arm_by(running_.next_deadline()), alarm.on_ring()));
    if (input.index() == 0) {
      // The source holds a sender, so the channel never closes under it.
      if (auto outcome = finished(*std::get<0>(input))) service(*outcome, channel_load);
      continue;
    }
    while (!only_zombies()) {
      const auto outcome = expired();
      if (!outcome) break;
      service(*outcome, channel_load);
    }
  }
}

asio::awaitable<void> MomoSource::shutdown() {
  KORVA_INFO(kTarget, "Shutting down remaining momo operations: " + debug_string(instances_));
  on_destroy_all();
  const std::size_t channel_load = metrics_.get().channel_load;
  update_metrics(channel_load);
  co_await drain(channel_load);
}

asio::awaitable<MomoSource> run_momo_source(MomoSource source, runtime::Receiver<MomoSourceCommand> inbound) {
  Alarm alarm(co_await asio::this_coro::executor);
  // The metrics are published when nothing more is at hand, just before the task sleeps, or after a run of
  // this many inputs: a burst of commands and completions then wakes the watchers of the metrics once
  // instead of at every step. What is at hand is taken without suspending the task.
  constexpr int kPublishAfter = 64;
  int unpublished = 0;
  for (;;) {
    // The operations take part only while one runs: their ends, and the alarm for the oldest deadline (an
    // alarm left armed while nothing runs has nothing to expire, so the wait for a command skips it).
    const bool running = !source.running_.empty();
    auto commands = inbound.on_recv();
    auto ends = runtime::when(running, source.ends_rx_.on_recv());
    auto ring = runtime::when(running && alarm.arm_by(source.running_.next_deadline()), alarm.on_ring());
    // The input at hand, looked for as a select does, is taken straight into a variable of this frame.
    const std::size_t ready = runtime::ready_index(commands, ends, ring);
    if (ready == 0) {
      std::optional<MomoSourceCommand> received = commands.take();
      if (!received) break;
      source.receive(*received);
    } else if (ready == 1) {
      // The source holds a sender, so the channel never closes under it.
      const std::optional<OperationEnd> end = ends.take();
      if (auto outcome = source.finished(*end)) source.receive(*outcome);
    } else if (ready == 2) {
      (void)ring.take();
      while (auto outcome = source.expired()) source.receive(*outcome);
    } else {
      if (unpublished > 0) source.update_metrics(inbound.len());
      unpublished = 0;
      // Sleeps in this frame until an input may be ready (an input that is ready by now wakes it at once),
      // then looks again: select's own loop, without a frame of its own per input.
      runtime::ReadyWait wait;
      co_await wait.sleep(commands, ends, ring);
      wait.end(commands, ends, ring);
      continue;
    }
    if (++unpublished >= kPublishAfter) {
      source.update_metrics(inbound.len());
      unpublished = 0;
    }
  }
  // The channel reports closed only once everything queued was taken.
  const std::size_t channel_load = inbound.len();
  source.update_metrics(channel_load);
  co_await source.drain(channel_load);
  KORVA_INFO(kTarget, "Momo source shut down.", {"instances_at_exit", debug_string(source.instances())});
  co_return std::move(source);
}

}  // namespace korva::momo_source
