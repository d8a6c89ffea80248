// Installs the termination-signal handler on a shutdown token and reports on standard output when the token
// is cancelled; ends on the line "exit" on standard input.

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "korvaprobe/signal.h"
#include "line_output.h"
#include "runtime/cancellation.h"

int main() {
  korva::testing::LineOutput::install(false);
  korva::runtime::CancellationToken shutdown;
  auto installed = korva::korvaprobe::install_signal_handler(shutdown);
  if (!installed) {
    korva::testing::print_line("install failed: " + installed.error().text());
    return 1;
  }
  auto again = korva::korvaprobe::install_signal_handler(shutdown);
  korva::testing::print_line("second install: " + (again ? std::string("accepted") : again.error().text()));
  korva::testing::print_line("ready");
  std::thread watcher([shutdown] {
    while (!shutdown.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    korva::testing::print_line("token cancelled");
  });
  for (std::string line; std::getline(std::cin, line) && line != "exit";) {
  }
  watcher.join();
  return 0;
}
