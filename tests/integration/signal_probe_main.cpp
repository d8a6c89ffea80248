// Installs the termination-signal handler and reports on standard output when the token is cancelled.
// Usage: signal_probe <number of cancellations to wait for>

#include <condition_variable>
#include <mutex>
#include <string>

#include "korvaprobe/signal.h"
#include "line_output.h"

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::stoi(argv[1]) : 1;
  korva::testing::LineOutput::install(false);
  std::mutex mutex;
  std::condition_variable cancelled_cv;
  int cancelled = 0;
  auto installed = korva::korvaprobe::install_signal_handler([&] {
    std::lock_guard lock(mutex);
    ++cancelled;
    cancelled_cv.notify_all();
  });
  if (!installed) {
    korva::testing::print_line("install failed: " + installed.error().text());
    return 1;
  }
  auto again = korva::korvaprobe::install_signal_handler([] {});
  korva::testing::print_line("second install: " + (again ? std::string("accepted") : again.error().text()));
  korva::testing::print_line("ready");
  std::unique_lock lock(mutex);
  cancelled_cv.wait(lock, [&] { return cancelled >= wanted; });
  korva::testing::print_line("token cancelled " + std::to_string(cancelled));
  return 0;
}
