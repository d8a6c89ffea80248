#pragma once

// Module operations under the momo time-out. The call itself runs on a blocking thread, which reports its
// end straight into the momo source's channel of operation ends; the momo source keeps the running
// operations in start order, which is also deadline order since every operation gets the same time-out, so
// one alarm for the oldest deadline watches all of them. An operation past its deadline is abandoned: its
// thread stays in the module, and the end it reports later names an operation that no longer runs and is
// discarded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "momo/monitoring_module.h"
#include "momo_source/instance.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "subjects/job_id.h"

namespace korva::momo_source {

enum class OperationType : std::uint8_t { Creation, Destruction, Scan, MetaScan, Check };

// "Creation", "Destruction", "Scan", "MetaScan", "Check".
std::string_view debug_string(OperationType type);

// What an observed operation yields.
struct OperationOutcome {
  subjects::JobId job;
  OperationCompleted completed = OperationCompleted::Timeout;
};

using OperationResult = Result<void, momo::OperationFailure>;

// Names one started operation. The sequence number is never reused, so an end reported after its operation
// timed out cannot be taken for a later operation in the same slot.
struct OperationId {
  std::uint32_t slot = 0;
  std::uint64_t sequence = 0;
};

// What a blocking task reports: the module call's result, or why the task ended without one (it threw, or
// the pool never ran it).
struct OperationEnd {
  OperationId id;
  runtime::TaskOutcome<OperationResult> end;
};

// The running operations in start order. Starting and finishing cost no allocation once the slots have
// grown to the largest number of operations that ran at once.
class RunningOperations {
 public:
  struct Operation {
    subjects::JobId job;
    OperationType type = OperationType::Scan;
    // TimePoint::max() when the time-out is beyond what the clock can hold: no time-out.
    runtime::TimePoint deadline;
  };

  // Deadlines must not decrease from one call to the next.
  OperationId start(const Operation& operation);
  // Takes the operation out; nullopt when it does not run any more (it timed out before).
  std::optional<Operation> finish(OperationId id);
  // The oldest operation when its deadline has been reached at `now`, taken out.
  std::optional<Operation> take_expired(runtime::TimePoint now);
  // The deadline of the oldest operation; nullopt when nothing runs or it has no time-out.
  std::optional<runtime::TimePoint> next_deadline() const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Slot {
    Operation operation;
    std::uint64_t sequence = 0;  // 0: free
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;  // the next free slot while free
  };

  Operation release(std::uint32_t slot);

  std::vector<Slot> slots_;
  std::uint32_t free_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::size_t size_ = 0;
  std::uint64_t next_sequence_ = 1;
};

// now + timeout, or TimePoint::max() when that is beyond the clock.
runtime::TimePoint deadline_after(std::chrono::seconds timeout, runtime::TimePoint now);

// Logs the module call's result (WARN "momo operation failed" for a module error, TRACE "succeeded"
// otherwise) and returns the completion of its operation type. A missing function is not a module error: it
// takes the launch-failure path of observe_momo_operation.
OperationCompleted log_operation_outcome(OperationType type, const OperationResult& result);

// The completion of an operation whose module call failed or could not be run.
OperationCompleted failure_completion(OperationType type);

// The completion of an operation whose blocking task ended, logged inside the TRACE span
// observe_momo_operation: the module's result through log_operation_outcome, or ERROR "Failed to launch or
// service momo operation" when the task ended without a result or the module lacks the function.
OperationOutcome observe_momo_operation(subjects::JobId job, OperationType type,
                                        const runtime::TaskOutcome<OperationResult>& end);

// The completion of an operation past its deadline, in the same span: ERROR "Operation exceeded <timeout>
// seconds", Timeout.
OperationOutcome observe_momo_timeout(subjects::JobId job, OperationType type, std::chrono::seconds timeout);

}  // namespace korva::momo_source
