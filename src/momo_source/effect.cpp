/*
 * Carries out the effect that a state transition asked for: it logs, erases the instance, offers
 * an error message to the core or starts a module call on the blocking pool. A started operation
 * is first entered in running_, which gives it an id; an OperationTask then takes the id, the
 * module and the settings to the pool. The result comes back as an OperationEnd through the sender
 * copied from ends_tx_, so the code that starts an operation never sees its outcome.
 */
#include "momo_source/effect.h"

#include <string>
#include <type_traits>
#include <utility>

#include "momo_source/entered_span.h"
#include "momo_source/momo_source.h"
#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"
#include "runtime/time.h"

namespace korva::momo_source {
namespace {

constexpr const char* kTarget = "momo_source::effect";

}  // namespace

std::int32_t failure_code(const FailureKind& kind) {
  if (std::holds_alternative<failure_kind::MissingCapabilities>(kind)) return 102;
  if (std::holds_alternative<failure_kind::Simulation>(kind)) return 34;
  // Any kind not tested above lands here, so a kind added to FailureKind gets 103 without a
  // compile error.
  return 103;
}

::zephon::JobDataMessage error_message(const FailureKind& kind, std::int32_t job_number) {
  ::zephon::JobDataMessage message;
  ::momo::SensorResultMessage* result = message.mutable_sensor_result();
  result->set_response(2);
  result->set_sensor_id(job_number);
  result->set_message(display_string(kind));
  result->set_error_code(failure_code(kind));
  result->set_change_notification(false);
  result->set_timestamp(0);
  return message;
}

void emit_error(const FailureKind& kind, std::int32_t job_number,
                runtime::Sender<protobuf_messages::PackedElement>& sender) {
  protobuf_messages::PackedElement element{
      job_number, protobuf_messages::encode_momo_source_message(error_message(kind, job_number))};
  if (!sender.try_send(std::move(element))) {
    KORVA_WARN(kTarget, "Failed to send error message - channel full");
  }
}

// Holds the effect by value for the whole call, because carry_out moves the settings out of it.
void MomoSource::process_effect(subjects::JobId job, const momo::MonitoringModule& module, Effect effect) {
  carry_out(job, module, effect);
}

void MomoSource::carry_out(subjects::JobId job, const momo::MonitoringModule& module, Effect& effect) {
  // The effect's text has to be taken before the visit below, which may move the settings away;
  // display_string leaves them out in any case.
  const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "process_effect",
                                          {"job_id", subjects::job_id_display(job)},
                                          {"effect", display_string(effect)}));
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, effect::Noop>) {
          KORVA_TRACE(kTarget, "No effect");
        } else if constexpr (std::is_same_v<T, effect::Reject>) {
          KORVA_TRACE(kTarget, "Dropping message");
        } else if constexpr (std::is_same_v<T, effect::Remove>) {
          KORVA_DEBUG(kTarget, "Removing instance", {"job_id", subjects::job_id_display(job)});
          // The job is a copy, so it outlives the erased entry; a reference to this instance or
          // its state must not be used after this line.
          instances_.erase(job);
        } else if constexpr (std::is_same_v<T, effect::InvalidOperationCompleted>) {
          KORVA_ERROR(kTarget, "", {"invalid_operation_completed", debug_string(*e.value)});
        } else if constexpr (std::is_same_v<T, effect::InvalidCommand>) {
          KORVA_ERROR(kTarget, "", {"invalid_command", debug_string(*e.value)});
        } else if constexpr (std::is_same_v<T, effect::EmitError>) {
          // Without an error sender the failure is dropped with no log line; the return leaves
          // only the visitor.
          if (!error_sender_) return;
          KORVA_INFO(kTarget, "emitting error " + display_string(e.kind));
          emit_error(e.kind, job.id, *error_sender_);
        } else if constexpr (std::is_same_v<T, effect::CreateSensorInstance>) {
          start_operation(job, module, OperationType::Creation, std::move(e.settings));
        } else if constexpr (std::is_same_v<T, effect::DestroySensorInstance>) {
          // Destruction and Scan pass no settings, and call_module does not read them for these
          // two types.
          start_operation(job, module, OperationType::Destruction, std::nullopt);
        } else if constexpr (std::is_same_v<T, effect::ExecuteSensorScan>) {
          start_operation(job, module, OperationType::Scan, std::nullopt);
        } else if constexpr (std::is_same_v<T, effect::ExecuteMetaScan>) {
          start_operation(job, module, OperationType::MetaScan, std::move(e.settings));
        } else {
          // An alternative added to Effect without a branch of its own stops the build here
          // instead of running as a check.
          static_assert(std::is_same_v<T, effect::ExecuteCheck>);
          start_operation(job, module, OperationType::Check, std::move(e.settings));
        }
      },
      effect);
}

namespace {

// The module call of one operation, as it runs on its blocking thread.
OperationResult call_module(const momo::MonitoringModule& module, OperationType type, std::int32_t number,
                            const std::optional<Settings>& settings) {
  switch (type) {
    case OperationType::Creation:
      // The first star opens the optional, the second the Box. Creation, MetaScan and Check
      // therefore need settings to be present.
      return module.create_sensor_instance(number, **settings);
    case OperationType::Destruction:
      return module.destroy_sensor_instance(number);
    case OperationType::Scan:
      return module.execute_sensor_scan(number);
    case OperationType::MetaScan:
      return module.execute_meta_scan(number, **settings);
    case OperationType::Check:
      break;
  }
  return module.execute_check(number, **settings);
}

// The blocking task of one operation. It reports exactly once: the module's result once the call returned
// (having released the module reference and the settings first), or that it never ran when the pool drops it.
class OperationTask {
 public:
  OperationTask(momo::MonitoringModule module, OperationType type, std::int32_t number,
                std::optional<Settings> settings, runtime::Sender<OperationEnd> report, OperationId id)
      : module_(std::move(module)),
        settings_(std::move(settings)),
        report_(std::move(report)),
        id_(id),
        number_(number),
        type_(type) {}
  // Moving an optional leaves the source engaged, so report_ is exchanged for nullopt. Otherwise
  // the destructor of the moved-from task would report an operation that is still to run.
  OperationTask(OperationTask&& other) noexcept
      : module_(std::move(other.module_)),
        settings_(std::move(other.settings_)),
        report_(std::exchange(other.report_, std::nullopt)),
        id_(other.id_),
        number_(other.number_),
        type_(other.type_) {}
  OperationTask(const OperationTask&) = delete;
  OperationTask& operator=(const OperationTask&) = delete;
  OperationTask& operator=(OperationTask&&) = delete;
  ~OperationTask() {
    // The sender is still here only if the task was neither run nor moved from, so a dropped task
    // reports an error instead of leaving its operation without an end.
    if (report_) send(Err(runtime::JoinError{"blocking job was not run"}));
  }

  void operator()() {
    std::optional<runtime::TaskOutcome<OperationResult>> end;
    try {
      end.emplace(call_module(*module_, type_, number_, settings_));
    } catch (...) {
      // An exception from the module becomes an error outcome and travels the same way as a
      // result.
      end.emplace(Err(runtime::detail::current_exception_error()));
    }
    // Released before the report goes out, so that whoever receives the end can rely on this task
    // no longer holding the module or the settings.
    module_.reset();
    settings_.reset();
    send(std::move(*end));
  }

 private:
  // Never waits: the channel has room for every running operation. A source that is gone discards the end;
  // one that cannot be queued (no memory) leaves the operation to its time-out.
  void send(runtime::TaskOutcome<OperationResult> end) noexcept {
    // Emptying report_ before the attempt keeps the destructor from reporting a second time, even
    // when the send fails.
    runtime::Sender<OperationEnd> report = std::move(*report_);
    report_.reset();
    try {
      (void)report.try_send(OperationEnd{id_, std::move(end)});
    } catch (...) {
    }
  }

  std::optional<momo::MonitoringModule> module_;
  std::optional<Settings> settings_;
  std::optional<runtime::Sender<OperationEnd>> report_;
  OperationId id_;
  std::int32_t number_;
  OperationType type_;
};

}  // namespace

void MomoSource::start_operation(subjects::JobId job, const momo::MonitoringModule& module,
                                 OperationType type, std::optional<Settings> settings) {
  // The operation is registered before the task is posted, so its end cannot arrive under an
  // unknown id. The deadline also counts from here: time spent waiting for a pool thread uses up
  // the timeout.
  const OperationId id = running_.start({job, type, deadline_after(timeout_, runtime::steady_now())});
  // Its end arrives through the channel of operation ends, so the pool keeps no completion of its own.
  runtime_->blocking().post(OperationTask(module, type, job.id, std::move(settings), ends_tx_, id));
}

}  // namespace korva::momo_source
