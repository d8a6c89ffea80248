// Runs the watchdog on a watch channel of the momo source's metrics record, driven by standard input:
// a number sets zombie_count, "close" drops the sending side. Log lines are written only when flushed.
// Usage: watchdog_probe <initial zombie count>

#include <asio.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "korvaprobe/watchdog.h"
#include "line_output.h"
#include "momo_source/metrics.h"
#include "qel_logger/subscriber.h"
#include "runtime/watch.h"

namespace {

using korva::momo_source::metrics::Metrics;

}  // namespace

int main(int argc, char** argv) {
  korva::testing::LineOutput::install(true);
  auto [tx, rx] =
      korva::runtime::make_watch<Metrics>(Metrics{.zombie_count = argc > 1 ? std::stoul(argv[1]) : 0});
  std::optional<korva::runtime::WatchSender<Metrics>> sender(std::move(tx));
  // A second receiver tells the input loop when a value has been stored.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, korva::korvaprobe::watchdog(std::move(rx)), [&](std::exception_ptr) { work.reset(); });
  std::thread runner([&io] { io.run(); });
  korva::testing::print_line("ready");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "close") {
      sender.reset();
      break;
    }
    sender->send(Metrics{.zombie_count = std::stoul(line)});
    // The watchdog runs on its own thread; give it time to look at the value before reporting it alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    korva::testing::print_line("alive " + line);
  }
  runner.join();
  korva::testing::print_line("watchdog ended");
  korva::qel_logger::flush_all();
  return 0;
}
