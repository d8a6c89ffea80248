#pragma once

// Turns SIGINT, SIGTERM and SIGHUP into the orderly stop: a thread of its own ("ctrl-c") logs each signal and
// cancels the shutdown token. The operating-system handler only wakes that thread.

#include <functional>
#include <string>

#include "base/result.h"
#include "runtime/cancellation.h"

namespace korva::korvaprobe {

enum class SignalErrorKind { NoSuchSignal, MultipleHandlers, System };

struct SignalError {
  SignalErrorKind kind;
  // "Ctrl-C error: " and what went wrong.
  std::string text() const;
};

// Installs the handler for all three signals, or for none (a failure restores the previous dispositions).
// cancel is called on the handler's thread for every signal received. Installing twice fails.
Result<void, SignalError> install_signal_handler(std::function<void()> cancel);
// The same, cancelling the shutdown token.
Result<void, SignalError> install_signal_handler(runtime::CancellationToken shutdown);

// The handler body: logs the signal line, then cancels.
void on_termination_signal(const std::function<void()>& cancel);

}  // namespace korva::korvaprobe
