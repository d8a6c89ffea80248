#pragma once

// Waiting on several inputs at once.
//
//   auto ev = co_await runtime::select(token.on_cancelled(), tick.on_tick(), commands.on_recv());
//   switch (ev.index()) {
//     case 0: co_return;                                  // cancelled
//     case 1: on_tick(); break;                           // std::get<1>(ev) is the tick's time
//     case 2: if (auto& cmd = std::get<2>(ev)) handle(std::move(*cmd)); else co_return;   // closed
//   }
//
// The result is a std::variant with one alternative per input, in argument order (use index(), as two
// inputs may have the same type). Each pass first checks which inputs are ready, starting at a random input
// so that none is preferred, and consumes only the one it returns: an input that is not taken keeps its
// element, its change or its completion for a later select. When none is ready the coroutine sleeps until one
// may be. `when(condition, input)` leaves an input out of this select (for example a set of operations while
// nothing runs); a select with no input left throws std::logic_error. A select cancelled through asio
// consumes nothing and throws asio::system_error(operation_aborted).
//
// Inputs: Receiver::on_recv / on_recv_many (channel.h), WatchReceiver::on_changed (watch.h),
// CancellationToken::on_cancelled (cancellation.h), Interval::on_tick, at(), after() (time.h),
// JoinHandle::on_finished, TaskSet::on_next (task.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/waiter.h"

namespace korva::runtime {

namespace detail {

// A random index below n (n at least 1): one xorshift step of a per-thread state and a multiplication
// instead of a library distribution, since every select pass draws one.
inline std::size_t random_index(std::size_t n) {
  thread_local std::uint64_t state = [] {
    const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    return seed == 0 ? 0x9E3779B97F4A7C15u : seed;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  if constexpr (sizeof(std::size_t) > sizeof(std::uint32_t)) {
    if (n > UINT32_MAX) return static_cast<std::size_t>(state % n);
  }
  return static_cast<std::size_t>(((state >> 32) * n) >> 32);
}

// Calls f(std::integral_constant<size_t, I>) for the runtime index i.
template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}

}  // namespace detail

// An input that takes part only when `enabled` is true.
template <class B>
class When {
 public:
  using value_type = typename B::value_type;
  When(bool enabled, B branch) : enabled_(enabled), branch_(std::move(branch)) {}
  bool enabled() const { return enabled_ && branch_.enabled(); }
  bool ready() { return branch_.ready(); }
  value_type take() { return branch_.take(); }
  void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor& ex) { branch_.subscribe(w, ex); }
  void unsubscribe(const detail::WaiterPtr& w) { branch_.unsubscribe(w); }

 private:
  bool enabled_;
  B branch_;
};

template <class B>
When<B> when(bool enabled, B branch) {
  return When<B>(enabled, std::move(branch));
}

template <class... B>
using SelectResult = std::variant<typename B::value_type...>;

// The position of the first ready input, checking from a random start, without consuming it; the number of
// inputs if none is ready. For a loop that then takes that input itself, straight into its own variable.
template <class... B>
std::size_t ready_index(B&... branches) {
  constexpr std::size_t n = sizeof...(B);
  auto refs = std::forward_as_tuple(branches...);
  const std::size_t start = detail::random_index(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    bool ready = false;
    detail::with_index<n>(i, [&](auto index) {
      auto& b = std::get<index.value>(refs);
      ready = b.enabled() && b.ready();
    });
    if (ready) return i;
  }
  return n;
}

// Consumes and returns the first ready input, checking from a random start; nothing if none is ready.
template <class... B>
std::optional<SelectResult<B...>> try_select(B&... branches) {
  constexpr std::size_t n = sizeof...(B);
  std::optional<SelectResult<B...>> out;
  const std::size_t i = ready_index(branches...);
  if (i == n) return out;
  auto refs = std::forward_as_tuple(branches...);
  detail::with_index<n>(i, [&](auto index) {
    out.emplace(std::in_place_index<index.value>, std::get<index.value>(refs).take());
  });
  return out;
}

// Sleeping until an input may be ready, for a loop that takes its inputs with try_select itself and waits
// only when none is at hand (select's own loop, without a coroutine frame per wait):
//
//   ReadyWait wait;
//   co_await wait.sleep(a, b, c);   // until one of the enabled inputs may be ready; at once if one is
//   wait.end(a, b, c);              // always right after, with the same inputs: forgets the registrations
//
// Nothing is consumed: the loop looks again with try_select, and a wake-up may find nothing ready. sleep
// throws std::logic_error when no input is enabled; end throws asio::system_error(operation_aborted) when the
// coroutine was cancelled through asio.
class ReadyWait {
 public:
  template <class... B>
  auto sleep(B&... branches) {
    static_assert(sizeof...(B) > 0, "a wait needs at least one input");
    if (!(branches.enabled() || ...)) throw std::logic_error("select: no input is enabled");
    record_ = {};
    return detail::park(record_, branches...);
  }
  template <class... B>
  void end(B&... branches) {
    detail::unpark(record_, branches...);
  }

 private:
  detail::WaitRecord record_;
};

template <class... B>
asio::awaitable<SelectResult<B...>> select(B... branches) {
  static_assert(sizeof...(B) > 0, "select needs at least one input");
  for (;;) {
    if (auto out = try_select(branches...)) co_return std::move(*out);
    if (!(branches.enabled() || ...)) throw std::logic_error("select: no input is enabled");
    detail::WaitRecord record;
    co_await detail::park(record, branches...);
    detail::unpark(record, branches...);
  }
}

namespace detail {

// Waits for one input and returns its value.
template <class B>
asio::awaitable<typename B::value_type> wait_one(B branch) {
  for (;;) {
    if (branch.ready()) co_return branch.take();
    WaitRecord record;
    co_await park(record, branch);
    unpark(record, branch);
  }
}

}  // namespace detail

}  // namespace korva::runtime
