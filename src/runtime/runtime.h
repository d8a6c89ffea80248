#pragma once

// The io_context with its worker threads and the blocking pool.
//
//   runtime::Runtime rt = slim ? runtime::Runtime::current_thread() : runtime::Runtime::multi_thread();
//   int code = rt.block_on(run(rt));     // runs the io_context until run() finishes; rethrows its exception
//   rt.executor();                        // for spawn(), co_spawn() and timers
//   rt.blocking();                        // the blocking pool
//
// current_thread() runs every task on the thread that calls block_on; multi_thread() on
// std::thread::hardware_concurrency() threads (the caller's among them). Tasks still running when block_on
// returns stay suspended and are destroyed with the Runtime.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/blocking_pool.h"

namespace korva::runtime {

class Runtime {
 public:
  // Runs on `threads` threads (at least 1).
  explicit Runtime(std::size_t threads, BlockingPool::Options pool = {});
  static Runtime current_thread() { return Runtime(1); }
  static Runtime multi_thread();

  Runtime(Runtime&&) = default;
  ~Runtime();

  asio::io_context& context() { return *context_; }
  asio::any_io_executor executor() { return context_->get_executor(); }
  BlockingPool& blocking() { return *pool_; }
  std::size_t threads() const { return threads_; }

  template <class T>
  T block_on(asio::awaitable<T> main) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    asio::co_spawn(*context_, wrap(std::move(main), value, error),
                   [this](std::exception_ptr) { context_->stop(); });
    run_threads();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  template <class T, class V>
  static asio::awaitable<void> wrap(asio::awaitable<T> main, std::optional<V>& value,
                                    std::exception_ptr& error) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(main);
        value.emplace(true);
      } else {
        value.emplace(co_await std::move(main));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  void run_threads();

  std::size_t threads_;
  // Destroyed before the context, so that abandoned jobs report while their waiters can still be resumed.
  std::unique_ptr<asio::io_context> context_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace korva::runtime
