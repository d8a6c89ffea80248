#include "momo_source/effect.h"

#include <string>
#include <type_traits>
#include <utility>

#include "momo_source/momo_source.h"
#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"

namespace korva::momo_source {
namespace {

constexpr const char* kTarget = "momo_source::effect";

}  // namespace

std::int32_t failure_code(const FailureKind& kind) {
  if (std::holds_alternative<failure_kind::MissingCapabilities>(kind)) return 102;
  if (std::holds_alternative<failure_kind::Simulation>(kind)) return 34;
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

void MomoSource::process_effect(subjects::JobId job, const momo::MonitoringModule& module, Effect effect) {
  auto span = KORVA_TRACE_SPAN(kTarget, "process_effect", {"job_id", subjects::job_id_display(job)},
                               {"effect", display_string(effect)});
  auto entered = span.enter();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, effect::Noop>) {
          KORVA_TRACE(kTarget, "No effect");
        } else if constexpr (std::is_same_v<T, effect::Reject>) {
          KORVA_TRACE(kTarget, "Dropping message");
        } else if constexpr (std::is_same_v<T, effect::Remove>) {
          KORVA_DEBUG(kTarget, "Removing instance", {"job_id", subjects::job_id_display(job)});
          instances_.erase(job);
        } else if constexpr (std::is_same_v<T, effect::InvalidOperationCompleted>) {
          KORVA_ERROR(kTarget, "", {"invalid_operation_completed", debug_string(*e.value)});
        } else if constexpr (std::is_same_v<T, effect::InvalidCommand>) {
          KORVA_ERROR(kTarget, "", {"invalid_command", debug_string(*e.value)});
        } else if constexpr (std::is_same_v<T, effect::EmitError>) {
          if (!error_sender_) return;
          KORVA_INFO(kTarget, "emitting error " + display_string(e.kind));
          emit_error(e.kind, job.id, *error_sender_);
        } else if constexpr (std::is_same_v<T, effect::CreateSensorInstance>) {
          start_operation(job, module, OperationType::Creation, std::move(e.settings));
        } else if constexpr (std::is_same_v<T, effect::DestroySensorInstance>) {
          start_operation(job, module, OperationType::Destruction, std::nullopt);
        } else if constexpr (std::is_same_v<T, effect::ExecuteSensorScan>) {
          start_operation(job, module, OperationType::Scan, std::nullopt);
        } else if constexpr (std::is_same_v<T, effect::ExecuteMetaScan>) {
          start_operation(job, module, OperationType::MetaScan, std::move(e.settings));
        } else {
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

}  // namespace

void MomoSource::start_operation(subjects::JobId job, const momo::MonitoringModule& module,
                                 OperationType type, std::optional<Settings> settings) {
  // The job holds the module (keeping it loaded) and the settings until the call returns; the pool releases
  // both before the result is seen.
  auto handle = runtime_->blocking().submit(
      [module, type, number = job.id, settings = std::move(settings)]() -> OperationResult {
        return call_module(module, type, number, settings);
      });
  operations_->spawn(runtime_->executor(), observe_momo_operation(job, timeout_, type, std::move(handle)));
}

}  // namespace korva::momo_source
