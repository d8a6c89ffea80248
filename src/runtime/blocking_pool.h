#pragma once

// A growable pool of threads for blocking calls that may take long or never return (module operations).
//
//   runtime::BlockingPool& pool = rt.blocking();
//   Result<int, runtime::JoinError> r = co_await pool.run([&] { return module_call(); });
//                                           // resumed on the awaiting coroutine's executor
//   runtime::JoinHandle<int> h = pool.submit([=] { return module_call(); });   // fire and observe:
//   co_await runtime::select(h.on_finished(), runtime::after(timeout));         // abandon it on time-out
//   pool.post(std::move(job));            // fire and forget: the job reports its own end (see post())
//
// A job never waits for a busy thread: it goes to a thread that has just returned from its job and is
// about to look for the next one, else to the thread that became idle last, else to a new thread, up to
// max_threads (512 by default), so a thread stuck in a call for ever only takes itself out. Under a steady
// load the threads a burst started beyond its needs therefore stay idle; idle for keep_alive, they retire.
// While jobs come in a steady stream, a thread that has just gone idle watches for the next one for some
// microseconds before it sleeps, which costs less CPU than sleeping and being woken.
// Only beyond max_threads busy threads do jobs queue. A job that throws finishes with a JoinError carrying
// the exception's text. Destroying the pool abandons queued jobs (their handles report "blocking job was not
// run"); threads inside a call are left to finish it and then end. submit() and post() are safe from any
// thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

  // Runs fn() on a pool thread and tells nobody when it ends: no completion state is kept, so fn reports its
  // own end where one is awaited. A job that is never run (the pool is destroyed first, or no thread could
  // be started) is destroyed unrun, on whichever thread drops it, so its destructor is where it reports
  // that. What fn throws is dropped.
  template <class F>
  void post(F&& fn) {
    enqueue(std::make_unique<PostedJob<std::decay_t<F>>>(std::forward<F>(fn)));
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

  template <class F>
  struct PostedJob final : Job {
    template <class G>
    explicit PostedJob(G&& f) : fn(std::forward<G>(f)) {}
    void run() override {
      try {
        fn();
      } catch (...) {
      }
    }
    F fn;
  };

  void enqueue(std::unique_ptr<Job> job);
  // Starts a thread whose first job is `job`; leaves `job` in place when no thread could be started.
  bool start_thread(std::unique_ptr<Job>& job);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace korva::runtime
