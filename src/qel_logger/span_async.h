#pragma once

// Spans across coroutines. A coroutine may suspend on one thread and resume on another, so a per-thread
// span stack would lose its spans (or lend them to whatever runs next on the old thread). Code started
// through these helpers gets a span stack of its own: the executor of the task installs that stack
// around every piece of the task it runs, on whichever thread.
//
//   co_await in_span(KORVA_TRACE_SPAN("probe", "on_info_request"), handle(request));
//   asio::co_spawn(task_executor(ex), scheduler_task(), asio::detached);

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "qel_logger/span.h"

namespace korva::qel_logger {

// Wraps an executor so that everything it runs sees `stack` as the current span stack.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<SpanStack> stack)
      : inner_(std::move(inner)), stack_(std::move(stack)) {}

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), stack_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), stack_};
  }

  template <class F>
  void execute(F f) const {
    asio::execution::execute(inner_, [stack = stack_, f = std::move(f)]() mutable {
      ScopedSpanStack scoped(stack);
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.stack_ == b.stack_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const { return inner_; }

 private:
  template <class>
  friend class SpanExecutor;
  Inner inner_;
  std::shared_ptr<SpanStack> stack_;
};

// An executor for a new task with a span stack of its own, empty at the start.
template <class Executor>
SpanExecutor<Executor> task_executor(Executor ex) {
  return SpanExecutor<Executor>(std::move(ex), std::make_shared<SpanStack>());
}

namespace detail {

template <class T>
asio::awaitable<T> run_entered(Span span, asio::awaitable<T> inner) {
  auto entered = span.enter();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(inner);
  } else {
    co_return co_await std::move(inner);
  }
}

}  // namespace detail

// Runs `inner` as a task of its own with `span` entered for all of its run, across every suspension and
// thread change, and waits for it. Exceptions and the result pass through.
template <class T>
asio::awaitable<T> in_span(Span span, asio::awaitable<T> inner) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(task_executor(ex), detail::run_entered(std::move(span), std::move(inner)),
                            asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        task_executor(ex), detail::run_entered(std::move(span), std::move(inner)), asio::use_awaitable);
  }
}

// Starts `inner` as a new task with `span` entered for all of its run.
template <class Executor, class T, class Token>
auto spawn_in_span(const Executor& ex, Span span, asio::awaitable<T> inner, Token&& token) {
  return asio::co_spawn(task_executor(asio::any_io_executor(ex)),
                        detail::run_entered(std::move(span), std::move(inner)), std::forward<Token>(token));
}

}  // namespace korva::qel_logger
