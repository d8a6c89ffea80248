#pragma once

// Spawned tasks with join handles, sets of running tasks, and waiting for the first of several tasks.
//
// clang-format off
//   runtime::JoinHandle<int> h = runtime::spawn(ex, compute());   // runs on ex; dropping h detaches it
//   Result<int, runtime::JoinError> r = co_await h.join();         // the value, or the exception's text
//   h.is_finished();
//
//   std::size_t i = co_await runtime::first_of(ex, task_a(), task_b(), task_c());
//                                                    // spawns them (each an awaitable<void>)
//   std::size_t i = co_await runtime::first_of(h1, h2, h3);
//                                                    // index of the first finished; results stay in the
//                                                    // handles (join them afterwards)
//   auto ev = co_await runtime::select(h1.on_finished(), h2.on_finished());   // takes the winner's result
//
//   runtime::TaskSet<Done> ops;                      // a set of running operations
//   ops.spawn(ex, observe(job));                     // awaitable<Done>
//   ops.size();                                      // running + finished, not yet taken
//   std::optional<Result<Done, JoinError>> d = co_await ops.next();   // nullopt when the set is empty
//   co_await runtime::select(runtime::when(!ops.empty(), ops.on_next()), ...);
// clang-format on
//
// A task that throws finishes with a JoinError carrying the exception's text; a task destroyed before it
// finished (its io_context went away) finishes with "task abandoned".

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "runtime/select.h"
#include "runtime/waiter.h"

namespace korva::runtime {

struct JoinError {
  std::string message;
};

template <class T>
using TaskOutcome = Result<T, JoinError>;

namespace detail {

inline JoinError current_exception_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return JoinError{e.what()};
  } catch (...) {
    return JoinError{"unknown exception"};
  }
}

// Delivers the outcome exactly once: the result, or "task abandoned" if the task is destroyed unfinished.
template <class T, class Sink>
class OutcomeGuard {
 public:
  explicit OutcomeGuard(Sink sink) : sink_(std::move(sink)) {}
  OutcomeGuard(const OutcomeGuard&) = delete;
  ~OutcomeGuard() {
    if (!done_) deliver(Err(JoinError{"task abandoned"}));
  }
  void deliver(TaskOutcome<T> outcome) {
    done_ = true;
    sink_(std::move(outcome));
  }

 private:
  Sink sink_;
  bool done_ = false;
};

template <class T, class Sink>
asio::awaitable<void> run_task(asio::awaitable<T> task, Sink sink) {
  OutcomeGuard<T, Sink> guard(std::move(sink));
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(Err(current_exception_error()));
  }
  guard.deliver(std::move(*outcome));
}

template <class T>
struct CompletionState {
  std::mutex mutex;
  std::optional<TaskOutcome<T>> outcome;
  bool taken = false;
  WaiterList waiters;

  void complete(TaskOutcome<T> r) {
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(r));
    waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::CompletionState<T>> s) : state_(std::move(s)) {}

  // Select input delivering the outcome (taken out of the handle).
  class FinishedBranch {
   public:
    using value_type = TaskOutcome<T>;
    explicit FinishedBranch(detail::CompletionState<T>* s) : s_(s) {}
    bool enabled() const { return true; }
    bool ready() {
      std::lock_guard lock(s_->mutex);
      return s_->outcome.has_value() || s_->taken;
    }
    value_type take() {
      std::lock_guard lock(s_->mutex);
      if (s_->taken) return Err(JoinError{"outcome already taken"});
      s_->taken = true;
      value_type v = std::move(*s_->outcome);
      s_->outcome.reset();
      return v;
    }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(s_->mutex);
      if (s_->outcome.has_value() || s_->taken) {
        w->wake();
      } else {
        s_->waiters.add(w);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      std::lock_guard lock(s_->mutex);
      s_->waiters.remove(w);
    }

   private:
    detail::CompletionState<T>* s_;
  };

  FinishedBranch on_finished() { return FinishedBranch(state_.get()); }
  // Waits for the task and takes its outcome (a second join gives "outcome already taken").
  asio::awaitable<TaskOutcome<T>> join() { return detail::wait_one(on_finished()); }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value() || state_->taken;
  }

 private:
  std::shared_ptr<detail::CompletionState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::CompletionState<T>>();
  asio::co_spawn(
      ex, detail::run_task(std::move(task), [state](TaskOutcome<T> r) { state->complete(std::move(r)); }),
      asio::detached);
  return JoinHandle<T>(std::move(state));
}

namespace detail {

// Ready when the inner input is ready; consumes nothing.
template <class B>
class PeekBranch {
 public:
  using value_type = std::monostate;
  explicit PeekBranch(B b) : b_(std::move(b)) {}
  bool enabled() const { return b_.enabled(); }
  bool ready() { return b_.ready(); }
  value_type take() { return {}; }
  void subscribe(const WaiterPtr& w, const asio::any_io_executor& ex) { b_.subscribe(w, ex); }
  void unsubscribe(const WaiterPtr& w) { b_.unsubscribe(w); }

 private:
  B b_;
};

}  // namespace detail

// Index of the first handle whose task has finished (a random one of those already finished).
template <class... T>
asio::awaitable<std::size_t> first_of(JoinHandle<T>&... handles) {
  auto r = co_await select(detail::PeekBranch(handles.on_finished())...);
  co_return r.index();
}

// Spawns every task on ex and returns the index of the first one to finish; the others keep running.
template <class... A>
asio::awaitable<std::size_t> first_of(asio::any_io_executor ex, asio::awaitable<A>... tasks) {
  auto handles = std::make_tuple(spawn(ex, std::move(tasks))...);
  co_return co_await std::apply([](auto&... h) { return first_of(h...); }, handles);
}

// A set of running tasks whose outcomes are taken in order of completion.
template <class T>
class TaskSet {
  struct State {
    std::mutex mutex;
    std::deque<TaskOutcome<T>> done;
    std::size_t running = 0;
    detail::WaiterList waiters;
  };

 public:
  TaskSet() : state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;

  void spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto sink = [s = state_](TaskOutcome<T> r) {
      std::lock_guard lock(s->mutex);
      --s->running;
      s->done.push_back(std::move(r));
      s->waiters.wake_all();
    };
    asio::co_spawn(ex, detail::run_task(std::move(task), std::move(sink)), asio::detached);
  }

  // Tasks running plus outcomes not yet taken.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Select input delivering the next outcome; disabled while the set is empty.
  class NextBranch {
   public:
    using value_type = TaskOutcome<T>;
    explicit NextBranch(State* s) : s_(s) {}
    bool enabled() const {
      std::lock_guard lock(s_->mutex);
      return s_->running + s_->done.size() > 0;
    }
    bool ready() {
      std::lock_guard lock(s_->mutex);
      return !s_->done.empty();
    }
    value_type take() {
      std::lock_guard lock(s_->mutex);
      value_type v = std::move(s_->done.front());
      s_->done.pop_front();
      return v;
    }
    void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
      std::lock_guard lock(s_->mutex);
      if (!s_->done.empty()) {
        w->wake();
      } else {
        s_->waiters.add(w);
      }
    }
    void unsubscribe(const detail::WaiterPtr& w) {
      std::lock_guard lock(s_->mutex);
      s_->waiters.remove(w);
    }

   private:
    State* s_;
  };

  NextBranch on_next() { return NextBranch(state_.get()); }

  // The next outcome in order of completion; nullopt when nothing runs and nothing is left.
  asio::awaitable<std::optional<TaskOutcome<T>>> next() {
    if (empty()) co_return std::nullopt;
    co_return co_await detail::wait_one(on_next());
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korva::runtime
