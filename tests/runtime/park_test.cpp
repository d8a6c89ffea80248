#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace korva::runtime {
namespace {

// The sources a parked wait may sleep on; none becomes ready while the test runs.
struct Sources {
  Sources() {
    auto [t, r] = make_channel<int>(1);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
    auto [wt, wr] = make_watch<int>(0);
    wtx.emplace(std::move(wt));
    wrx.emplace(std::move(wr));
  }
  std::optional<Sender<int>> tx;
  std::optional<Receiver<int>> rx;
  std::optional<WatchSender<int>> wtx;
  std::optional<WatchReceiver<int>> wrx;
};

struct AbortCase {
  const char* name;
  bool full_channel;  // the channel holds one element, so that a send waits for room
  std::function<asio::awaitable<void>(Sources&)> wait;
};

// A coroutine parked in a wait and then cancelled through asio gets operation_aborted out of that wait (it
// does not return as if woken), whichever kind of wait it is, and the wait consumed or queued nothing.
TEST(Park, AWaitCancelledThroughAsioWhileParkedThrowsOperationAborted) {
  const std::vector<AbortCase> cases = {
      {"send waiting for room", true,
       [](Sources& s) -> asio::awaitable<void> { (void)co_await s.tx->send(2); }},
      {"ready wait on a receive", false,
       [](Sources& s) -> asio::awaitable<void> {
         auto input = s.rx->on_recv();
         ReadyWait wait;
         co_await wait.sleep(input);
         wait.end(input);
       }},
      {"select", false,
       [](Sources& s) -> asio::awaitable<void> {
         (void)co_await select(s.rx->on_recv(), s.wrx->on_changed());
       }},
      {"receive", false, [](Sources& s) -> asio::awaitable<void> { (void)co_await s.rx->recv(); }},
      {"wait_for", false,
       [](Sources& s) -> asio::awaitable<void> {
         (void)co_await s.wrx->wait_for([](const int& v) { return v == 7; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s;
    if (c.full_channel) {
      ASSERT_TRUE(s.tx->try_send(1));
    }
    asio::io_context io;
    asio::cancellation_signal signal;
    bool finished = false;
    std::optional<std::error_code> outcome;
    asio::co_spawn(io, c.wait(s), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     finished = true;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& se) {
                       outcome = se.code();
                     }
                   }));
    io.poll();
    ASSERT_FALSE(finished) << "the wait is parked";
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(outcome.has_value()) << "the wait returned as if woken";
    EXPECT_EQ(*outcome, asio::error::operation_aborted);
    // Nothing taken, nothing queued by the cancelled send.
    if (c.full_channel) {
      EXPECT_EQ(s.rx->try_recv(), 1);
    }
    EXPECT_EQ(s.rx->try_recv(), std::nullopt);
  }
}

// An input that hands its waiter to a foreign thread as it registers; that thread makes the input ready and
// wakes the waiter after a delay that differs from round to round, so that over the rounds the wake lands
// before the wait has ended its registration, while it ends it, and after it sleeps.
struct HandedOver {
  std::atomic<bool> posted{false};
  detail::WaiterPtr waiter;  // written before `posted`, taken by the waking thread
  std::atomic<bool> ready_now{false};
  std::atomic<bool> stop{false};
};

struct HandedOverInput {
  using value_type = bool;
  HandedOver* h;
  bool enabled() const { return true; }
  bool ready() { return h->ready_now.load(std::memory_order_acquire); }
  bool take() { return h->ready_now.exchange(false, std::memory_order_acq_rel); }
  void subscribe(const detail::WaiterPtr& w, const asio::any_io_executor&) {
    h->waiter = w;
    h->posted.store(true, std::memory_order_release);
  }
  void unsubscribe(const detail::WaiterPtr&) {}
};

// Wakes from a foreign thread racing the end of a wait's registration are each delivered once: none is
// lost (the coroutine would sleep for good) and none resumes it twice.
TEST(Park, ForeignWakesRacingTheEndOfRegistrationAreEachDeliveredOnce) {
  constexpr int kRounds = 30000;
  HandedOver h;
  std::thread waker([&h] {
    unsigned round = 0;
    while (!h.stop.load(std::memory_order_acquire)) {
      if (!h.posted.load(std::memory_order_acquire)) continue;
      detail::WaiterPtr w = std::move(h.waiter);
      h.posted.store(false, std::memory_order_relaxed);
      for (unsigned spin = (round++ * 7) % 64; spin > 0; --spin) detail::cpu_relax();
      h.ready_now.store(true, std::memory_order_release);
      w->wake();
    }
  });
  asio::io_context io;
  int taken = 0;
  asio::co_spawn(
      io,
      [](HandedOver& h, int& taken) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          if (co_await detail::wait_one(HandedOverInput{&h})) ++taken;
        }
      }(h, taken),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(60));
  h.stop.store(true, std::memory_order_release);
  waker.join();
  EXPECT_EQ(taken, kRounds) << "a wake was lost";
}

}  // namespace
}  // namespace korva::runtime
