// Runs the watchdog on a stand-in for the momo source's metrics watch channel, driven by standard input:
// a number sets zombie_count, "close" drops the sending side. Log lines are written only when flushed.
// Usage: watchdog_probe <initial zombie count>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>

#include "korvaprobe/watchdog.h"
#include "line_output.h"
#include "qel_logger/subscriber.h"

namespace {

struct Metrics {
  std::size_t zombie_count = 0;
};

// The channel: one value with a version; the receiver polls for a newer version.
struct Channel {
  std::mutex mutex;
  std::condition_variable tested_cv;
  Metrics value;
  std::uint64_t version = 0;
  std::uint64_t tested = 0;  // the version the watchdog has looked at
  bool closed = false;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Metrics value() {
    std::lock_guard lock(channel_->mutex);
    seen_ = channel_->version;
    return channel_->value;
  }
  asio::awaitable<bool> changed() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->tested = seen_;
      channel_->tested_cv.notify_all();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(channel_->mutex);
        if (channel_->version != seen_) co_return true;
        if (channel_->closed) co_return false;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::uint64_t seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  korva::testing::LineOutput::install(true);
  auto channel = std::make_shared<Channel>();
  channel->value.zombie_count = argc > 1 ? std::stoul(argv[1]) : 0;

  asio::io_context io;
  asio::co_spawn(io, korva::korvaprobe::watchdog(Receiver(channel)), asio::detached);
  std::thread input([channel] {
    korva::testing::print_line("ready");
    for (std::string line; std::getline(std::cin, line);) {
      std::unique_lock lock(channel->mutex);
      if (line == "close") {
        channel->closed = true;
        break;
      }
      channel->value.zombie_count = std::stoul(line);
      const std::uint64_t version = ++channel->version;
      channel->tested_cv.wait(lock, [&] { return channel->tested >= version; });
      korva::testing::print_line("alive " + line);
    }
  });
  io.run();
  input.join();
  korva::testing::print_line("watchdog ended");
  korva::qel_logger::flush_all();
  return 0;
}
