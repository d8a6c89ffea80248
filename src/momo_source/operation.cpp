/*
 * Turns the end of a blocking module call, or its time-out, into an OperationOutcome for the job,
 * and keeps track of the calls still running. A task's end goes from observe_momo_operation
 * through ended, which either takes the launch-failure path or hands the module's result to
 * log_operation_outcome. RunningOperations threads two lists through one vector of slots: running
 * operations, doubly linked by age, and free slots, singly linked through newer. start appends at
 * the newest end; finish and take_expired both unlink through release.
 */
#include "momo_source/operation.h"

#include <optional>
#include <string>

#include "momo_source/entered_span.h"
#include "qel_logger/event.h"
#include "qel_logger/span.h"

namespace korva::momo_source {
namespace {

constexpr const char* kTarget = "momo_source::operation";

OperationCompleted launch_failed(subjects::JobId job, OperationType type, std::string_view join_error) {
  KORVA_ERROR(kTarget, "Failed to launch or service momo operation",
              {"sensor_id", subjects::job_id_display(job)}, {"operation", std::string(debug_string(type))},
              {"join_error", std::string(join_error)});
  return failure_completion(type);
}

// The completion of a blocking task that ended, with or without a result.
OperationCompleted ended(subjects::JobId job, OperationType type,
                         const runtime::TaskOutcome<OperationResult>& end) {
  // Two layers are unwrapped: the outer outcome tells whether the task delivered anything, the
  // inner result whether the module call succeeded. The inner one may be read only after this
  // check.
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
    // The remaining types have one completion for both results, so a successful Scan also gets its
    // ScanFinished from failure_completion.
    default:
      return failure_completion(type);
  }
}

OperationOutcome observe_momo_operation(subjects::JobId job, OperationType type,
                                        const runtime::TaskOutcome<OperationResult>& end) {
  const EnteredSpan span(
      KORVA_TRACE_SPAN(kTarget, "observe_momo_operation", {"job_id", subjects::job_id_display(job)}));
  return OperationOutcome{job, ended(job, type, end)};
}

OperationOutcome observe_momo_timeout(subjects::JobId job, OperationType type, std::chrono::seconds timeout) {
  const EnteredSpan span(
      KORVA_TRACE_SPAN(kTarget, "observe_momo_operation", {"job_id", subjects::job_id_display(job)}));
  // The blocking thread goes on until the module returns; the end it reports then is discarded.
  KORVA_ERROR(kTarget, "Operation exceeded " + std::to_string(timeout.count()) + " seconds",
              {"job_id", subjects::job_id_display(job)}, {"operation_type", std::string(debug_string(type))});
  return OperationOutcome{job, OperationCompleted::Timeout};
}

runtime::TimePoint deadline_after(std::chrono::seconds timeout, runtime::TimePoint now) {
  // Comparing in whole seconds before adding keeps the sum within the clock's range. The cast
  // drops the fraction: with 10.7 seconds of room a time-out of 9 is added to now, while 10
  // already gives TimePoint::max().
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::TimePoint::max() - now);
  if (timeout >= room) return runtime::TimePoint::max();
  return now + timeout;
}

OperationId RunningOperations::start(const Operation& operation) {
  std::uint32_t slot = free_;
  if (slot == kNone) {
    // Slots are bounded by the operations running at once, far below 2^32.
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    // Popped now, because newer is overwritten below when the slot joins the running list.
    free_ = slots_[slot].newer;
  }
  // Taken after emplace_back, which may reallocate the vector and invalidate earlier references.
  Slot& s = slots_[slot];
  s.operation = operation;
  s.sequence = next_sequence_++;
  s.older = newest_;
  s.newer = kNone;
  if (newest_ != kNone) slots_[newest_].newer = slot;
  newest_ = slot;
  if (oldest_ == kNone) oldest_ = slot;
  ++size_;
  return OperationId{slot, s.sequence};
}

// The slot must be running. With A, B and C running, releasing B sets A.newer to C and C.older to
// A; releasing A makes B the oldest. The slot then becomes the head of the free list, so the next
// start reuses it.
RunningOperations::Operation RunningOperations::release(std::uint32_t slot) {
  Slot& s = slots_[slot];
  (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
  (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  // Marks the slot free, so a late finish with the old id no longer matches; sequences handed out
  // begin at 1.
  s.sequence = 0;
  s.older = kNone;
  s.newer = free_;
  free_ = slot;
  --size_;
  return s.operation;
}

std::optional<RunningOperations::Operation> RunningOperations::finish(OperationId id) {
  // The zero test is needed because a default OperationId has sequence 0, which would match a free
  // slot.
  if (id.slot >= slots_.size() || id.sequence == 0 || slots_[id.slot].sequence != id.sequence) {
    return std::nullopt;
  }
  return release(id.slot);
}

std::optional<RunningOperations::Operation> RunningOperations::take_expired(runtime::TimePoint now) {
  // A deadline equal to now counts as reached. One call takes out at most one operation, so
  // several expired ones need repeated calls until nullopt.
  if (oldest_ == kNone || slots_[oldest_].operation.deadline > now) return std::nullopt;
  return release(oldest_);
}

std::optional<runtime::TimePoint> RunningOperations::next_deadline() const {
  if (oldest_ == kNone) return std::nullopt;
  const runtime::TimePoint deadline = slots_[oldest_].operation.deadline;
  // Looking at the oldest alone is enough because deadlines do not decrease in start order: if it
  // has no time-out, neither have the newer ones.
  if (deadline == runtime::TimePoint::max()) return std::nullopt;
  return deadline;
}

}  // namespace korva::momo_source
