#include "momo_source/operation.h"

#include <optional>
#include <string>

#include "qel_logger/event.h"
#include "qel_logger/span.h"
#include "runtime/time.h"

namespace korva::momo_source {
namespace {

constexpr const char* kTarget = "momo_source::operation";

// now + timeout, or none when that is beyond the clock.
std::optional<runtime::TimePoint> deadline_after(std::chrono::seconds timeout) {
  const runtime::TimePoint now = runtime::steady_now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::TimePoint::max() - now);
  if (timeout >= room) return std::nullopt;
  return now + timeout;
}

OperationCompleted launch_failed(subjects::JobId job, OperationType type, std::string_view join_error) {
  KORVA_ERROR(kTarget, "Failed to launch or service momo operation",
              {"sensor_id", subjects::job_id_display(job)}, {"operation", std::string(debug_string(type))},
              {"join_error", std::string(join_error)});
  return failure_completion(type);
}

// The completion of a blocking task that ended, with or without a result.
OperationCompleted ended(subjects::JobId job, OperationType type,
                         const runtime::TaskOutcome<OperationResult>& end) {
  if (!end) return launch_failed(job, type, end.error().message);
  const OperationResult& result = *end;
  if (!result) {
    if (const auto* missing = std::get_if<momo::MissingFunction>(&result.error())) {
      return launch_failed(job, type, missing->to_string());
    }
  }
  return log_operation_outcome(type, result);
}

}  // namespace

std::string_view debug_string(OperationType type) {
  switch (type) {
    case OperationType::Creation:
      return "Creation";
    case OperationType::Destruction:
      return "Destruction";
    case OperationType::Scan:
      return "Scan";
    case OperationType::MetaScan:
      return "MetaScan";
    case OperationType::Check:
      break;
  }
  return "Check";
}

OperationCompleted failure_completion(OperationType type) {
  switch (type) {
    case OperationType::Creation:
      return OperationCompleted::CreationFailed;
    case OperationType::Destruction:
      return OperationCompleted::DestructionFailed;
    case OperationType::Scan:
      return OperationCompleted::ScanFinished;
    case OperationType::MetaScan:
      return OperationCompleted::MetaScanFinished;
    case OperationType::Check:
      break;
  }
  return OperationCompleted::CheckFinished;
}

OperationCompleted log_operation_outcome(OperationType type, const OperationResult& result) {
  if (!result) {
    KORVA_WARN(kTarget, "momo operation failed", {"error", momo::operation_failure_text(result.error())},
               {"operation", std::string(debug_string(type))});
    return failure_completion(type);
  }
  KORVA_TRACE(kTarget, "succeeded", {"operation", std::string(debug_string(type))});
  switch (type) {
    case OperationType::Creation:
      return OperationCompleted::CreationSucceeded;
    case OperationType::Destruction:
      return OperationCompleted::DestructionSucceeded;
    default:
      return failure_completion(type);
  }
}

asio::awaitable<OperationOutcome> observe_momo_operation(subjects::JobId job, std::chrono::seconds timeout,
                                                         OperationType type,
                                                         runtime::JoinHandle<OperationResult> handle) {
  auto span = KORVA_TRACE_SPAN(kTarget, "observe_momo_operation", {"job_id", subjects::job_id_display(job)});
  const std::optional<runtime::TimePoint> deadline = deadline_after(timeout);
  if (!deadline) {
    const auto end = co_await handle.join();
    auto entered = span.enter();
    co_return OperationOutcome{job, ended(job, type, end)};
  }
  auto first = co_await runtime::select(handle.on_finished(), runtime::at(*deadline));
  auto entered = span.enter();
  if (first.index() == 0) co_return OperationOutcome{job, ended(job, type, std::get<0>(first))};
  // The blocking thread goes on until the module returns; dropping the handle discards its result.
  KORVA_ERROR(kTarget, "Operation exceeded " + std::to_string(timeout.count()) + " seconds",
              {"job_id", subjects::job_id_display(job)}, {"operation_type", std::string(debug_string(type))});
  co_return OperationOutcome{job, OperationCompleted::Timeout};
}

}  // namespace korva::momo_source
