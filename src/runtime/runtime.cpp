/*
 * Runs one io_context on the calling thread plus threads_ - 1 extra ones, joined before
 * run_threads() returns.
 */
#include "runtime/runtime.h"

#include <thread>
#include <vector>

namespace korva::runtime {

Runtime::Runtime(std::size_t threads, BlockingPool::Options pool)
    : threads_(threads == 0 ? 1 : threads),
      context_(std::make_unique<asio::io_context>(static_cast<int>(threads_))),
      pool_(std::make_unique<BlockingPool>(std::move(pool))) {}

Runtime Runtime::multi_thread() {
  const unsigned n = std::thread::hardware_concurrency();
  return Runtime(n == 0 ? 1 : n);
}

Runtime::~Runtime() {
  if (!context_) return;  // moved from
  pool_.reset();
  context_.reset();
}

void Runtime::run_threads() {
  // Clears the stopped state that an earlier block_on() left; otherwise run() would return at
  // once.
  context_->restart();
  std::vector<std::thread> extra;
  // The constructor keeps threads_ at 1 or more, so this cannot underflow.
  extra.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) extra.emplace_back([this] { context_->run(); });
  context_->run();
  for (auto& t : extra) t.join();
}

}  // namespace korva::runtime
