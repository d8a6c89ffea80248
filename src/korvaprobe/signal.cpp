/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a cancel function. The signal handler only writes
 * a byte to a pipe; a detached thread reads it, then logs and cancels, work that must not run
 * inside a handler. The pipe's write end and the installed flag are shared by the whole process,
 * so only one installation can hold at a time.
 */
#include "korvaprobe/signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "qel_logger/event.h"

namespace korva::korvaprobe {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_installed{false};
int g_wake_write = -1;

void wake(int) {
  // write() may change errno, which the interrupted code might be about to check.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds wake-ups enough; losing this one changes nothing.
  [[maybe_unused]] const ssize_t written = ::write(g_wake_write, &byte, 1);
  errno = saved;
}

void serve(int wake_read, std::function<void()> cancel) {
  ::pthread_setname_np(::pthread_self(), "ctrl-c");
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(wake_read, &byte, 1);
    if (n == 1) {
      on_termination_signal(cancel);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

std::string SignalError::text() const {
  switch (kind) {
    case SignalErrorKind::NoSuchSignal:
      return "Ctrl-C error: Signal could not be found from the system";
    case SignalErrorKind::MultipleHandlers:
      return "Ctrl-C error: Ctrl-C signal handler already registered";
    case SignalErrorKind::System:
      break;
  }
  return "Ctrl-C error: Unexpected system error";
}

void on_termination_signal(const std::function<void()>& cancel) {
  KORVA_INFO("korvaprobe", "Received termination signal, shutting down korvaprobe v3.6.1");
  cancel();
}

Result<void, SignalError> install_signal_handler(std::function<void()> cancel) {
  // The exchange tests and sets in one step, so only one of two concurrent callers goes on. The
  // failure paths below clear the flag to allow another attempt.
  if (g_installed.exchange(true)) return Err(SignalError{SignalErrorKind::MultipleHandlers});
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_installed = false;
    return Err(SignalError{SignalErrorKind::System});
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Must be set before the first sigaction, as a signal can arrive once its handler is in place.
  g_wake_write = fds[1];

  struct sigaction action {};
  action.sa_handler = wake;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::array<struct sigaction, kSignals.size()> previous{};
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
      // errno is read before the rollback, whose calls may overwrite it.
      const SignalErrorKind kind = errno == EINVAL ? SignalErrorKind::NoSuchSignal : SignalErrorKind::System;
      // Only signals already switched are restored: if the third fails, i is 2 and the first two
      // get their previous actions back.
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &previous[j], nullptr);
      ::close(fds[0]);
      ::close(fds[1]);
      g_wake_write = -1;
      g_installed = false;
      return Err(SignalError{kind});
    }
  }
  std::thread(serve, fds[0], std::move(cancel)).detach();
  return {};
}

Result<void, SignalError> install_signal_handler(runtime::CancellationToken shutdown) {
  return install_signal_handler([shutdown]() mutable { shutdown.cancel(); });
}

}  // namespace korva::korvaprobe
