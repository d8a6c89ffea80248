#pragma once

// A growable pool of threads for blocking calls that may take long or never return (module operations).
//
//   runtime::BlockingPool& pool = rt.blocking();
//   Result<int, runtime::JoinError> r = co_await pool.run([&] { return module_call(); });
//                                           // resumed on the awaiting coroutine's executor
//   runtime::JoinHandle<int> h = pool.submit([=] { return module_call(); });   // fire and observe:
//   co_await runtime::select(h.on_finished(), runtime::after(timeout));         // abandon it on time-out
//
// A job never waits for a busy thread: when no thread is idle a new one is started, up to max_threads (512 by
// default), so a thread stuck in a call for ever only takes itself out. A job goes to the thread that became
// idle last, so under a steady load the threads a burst started beyond its needs stay idle; idle for
// keep_alive, they retire.
// Only beyond max_threads busy threads do jobs queue. A job that throws finishes with a JoinError carrying
// the exception's text. Destroying the pool abandons queued jobs (their handles report a JoinError); threads
// inside a call are left to finish it and then end. submit() is safe from any thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/task.h"

namespace korva::runtime {

namespace detail {
struct PoolState;
}

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::string thread_name = "korva-blocking";  // at most 15 characters are kept
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F, class R = std::invoke_result_t<F&>>
  JoinHandle<R> submit(F fn) {
    auto state = std::make_shared<detail::CompletionState<R>>();
    enqueue(std::make_unique<FnJob<F, R>>(std::move(fn), state));
    return JoinHandle<R>(std::move(state));
  }

  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<TaskOutcome<R>> run(F fn) {
    co_return co_await submit(std::move(fn)).join();
  }

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t queued() const;

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

 private:
  template <class F, class R>
  struct FnJob final : Job {
    FnJob(F f, std::shared_ptr<detail::CompletionState<R>> s) : fn(std::move(f)), state(std::move(s)) {}
    ~FnJob() override {
      if (state) state->complete(Err(JoinError{"blocking job was not run"}));
    }
    void run() override {
      std::optional<TaskOutcome<R>> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          outcome.emplace();
        } else {
          outcome.emplace((*fn)());
        }
      } catch (...) {
        outcome.emplace(Err(detail::current_exception_error()));
      }
      fn.reset();  // release what the job holds before its outcome is seen
      std::exchange(state, nullptr)->complete(std::move(*outcome));
    }
    std::optional<F> fn;
    std::shared_ptr<detail::CompletionState<R>> state;
  };

  void enqueue(std::unique_ptr<Job> job);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace korva::runtime
