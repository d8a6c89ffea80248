#pragma once

// One module operation observed under the momo time-out. The call itself runs on a blocking thread; the
// observer waits for the first of its end and the deadline and turns that into the completion the instance
// gets. A call past the deadline is abandoned: its thread stays in the module and its result is discarded.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "momo/monitoring_module.h"
#include "momo_source/instance.h"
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

// Logs the module call's result (WARN "momo operation failed" for a module error, TRACE "succeeded"
// otherwise) and returns the completion of its operation type. A missing function is not a module error: it
// takes the launch-failure path of observe_momo_operation.
OperationCompleted log_operation_outcome(OperationType type, const OperationResult& result);

// The completion of an operation whose module call failed or could not be run.
OperationCompleted failure_completion(OperationType type);

// Waits for the operation under `timeout`, counted from the first time it is polled. A deadline beyond what
// the clock can hold means no time-out.
asio::awaitable<OperationOutcome> observe_momo_operation(subjects::JobId job, std::chrono::seconds timeout,
                                                         OperationType type,
                                                         runtime::JoinHandle<OperationResult> handle);

}  // namespace korva::momo_source
