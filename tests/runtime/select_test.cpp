/*
 * Tests waiting on several inputs at once: receives, watch changes, cancellation tokens and
 * deadlines. The select tests make chosen inputs ready, look at the index of the result, and then
 * check that the inputs that lost kept their elements. Others cover disabled inputs, time-outs
 * around a receive, and a closed channel. The last test builds the same wait by hand from
 * try_select and ReadyWait, where taking an element and sleeping are separate steps.
 */
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Select, PicksEveryReadyInputOverManyRounds) {
  constexpr int kRounds = 3000;
  Runtime rt(1);
  auto [tx_a, rx_a] = make_channel<int>(kRounds);
  auto [tx_b, rx_b] = make_channel<int>(kRounds);
  CancellationToken token;
  token.cancel();
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
  }
  std::array<int, 4> picks = rt.block_on([](Receiver<int>& a, Receiver<int>& b,
                                            CancellationToken token) -> asio::awaitable<std::array<int, 4>> {
    std::array<int, 4> picks{};
    for (int i = 0; i < kRounds; ++i) {
      // All four inputs are ready in each round: the channels hold one element per round, the
      // token is cancelled, and a zero delay has already run out.
      auto r = co_await select(a.on_recv(), b.on_recv(), token.on_cancelled(), after(SteadyDuration::zero()));
      ++picks[r.index()];
    }
    co_return picks;
  }(rx_a, rx_b, token));
  // An even choice gives each input about 750 of the 3000 picks; the bound of 375 is half of that,
  // which leaves room for chance.
  for (int p : picks) EXPECT_GT(p, kRounds / 8) << "an input was starved";
  // What was not picked stays queued, in order.
  EXPECT_EQ(rx_a.len(), static_cast<size_t>(kRounds - picks[0]));
  // If a won 700 rounds, it gave up 0 to 699 and its next element is 700. A losing round that took
  // an element would push this number higher.
  EXPECT_EQ(rx_a.try_recv(), picks[0]);
  EXPECT_EQ(rx_b.try_recv(), picks[1]);
}

TEST(Select, ALosingReceiveKeepsItsElement) {
  Runtime rt(2);
  for (int round = 0; round < 200; ++round) {
    auto [tx_a, rx_a] = make_channel<int>(4);
    auto [tx_b, rx_b] = make_channel<int>(4);
    ASSERT_TRUE(tx_a.try_send(1));
    ASSERT_TRUE(tx_b.try_send(2));
    std::vector<int> batch;
    auto r = rt.block_on(select(rx_a.on_recv(), rx_b.on_recv_many(batch, 10)));
    // Either input may win, so both branches check the same rule: the winner delivers its element
    // and the other channel still holds one.
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), 1);
      EXPECT_TRUE(batch.empty());
      EXPECT_EQ(rx_b.len(), 1u);
    } else {
      EXPECT_EQ(std::get<1>(r), 1u);
      EXPECT_EQ(batch, std::vector<int>{2});
      EXPECT_EQ(rx_a.len(), 1u);
    }
  }
}

TEST(Select, WakesOnTheInputThatBecomesReady) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<std::string>(1);
  auto [wtx, wrx] = make_watch(0);
  struct Case {
    const char* name;
    std::size_t expected;
  };
  // The channel and the watch serve all four cases, so a win must use up what made it ready; a
  // leftover element or unseen change could be picked in the next case.
  for (const Case& c : {Case{"channel", 0}, Case{"watch", 1}, Case{"token", 2}, Case{"deadline", 3}}) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    auto waiting = spawn(rt.executor(),
                         [](Receiver<std::string>& rx, WatchReceiver<int>& wrx, CancellationToken token,
                            bool with_deadline) -> asio::awaitable<size_t> {
                           // The deadline is enabled only in its own case, because elsewhere its
                           // 20 ms could beat a poke that is late.
                           auto r = co_await select(rx.on_recv(), wrx.on_changed(), token.on_cancelled(),
                                                    when(with_deadline, after(20ms)));
                           co_return r.index();
                         }(rx, wrx, token, c.expected == 3));
    std::thread poke([&] {
      std::this_thread::sleep_for(10ms);
      if (c.expected == 0) (void)tx.try_send("x");
      if (c.expected == 1) wtx.send(1);
      if (c.expected == 2) token.cancel();
    });
    EXPECT_EQ(rt.block_on(waiting.join()).value(), c.expected);
    // The thread borrows c and token, so it must end before this round does.
    poke.join();
  }
}

TEST(Select, DisabledInputsAreLeftOut) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(5));
  CancellationToken token;
  token.cancel();
  for (int i = 0; i < 50; ++i) {
    // The cancelled token is ready and would win some of the 50 rounds if when(false, ...) did not
    // keep it out.
    auto r = rt.block_on(select(when(false, token.on_cancelled()), when(true, after(0ms))));
    EXPECT_EQ(r.index(), 1u);
  }
  // With no input enabled nothing could ever wake the select, so it throws; the queued 5 stays
  // where it is.
  EXPECT_THROW(rt.block_on(select(when(false, rx.on_recv()))), std::logic_error);
  EXPECT_EQ(rx.len(), 1u);
}

TEST(Select, ATimedOutReceiveConsumesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rt.block_on(timeout(10ms, rx.recv())), std::nullopt);
  ASSERT_TRUE(tx.try_send(9));
  // The outer optional is empty on a time-out, the inner one when the channel has ended, so the
  // two outcomes stay distinct.
  EXPECT_EQ(rt.block_on(timeout(10s, rx.recv())), std::optional<std::optional<int>>(9));
  EXPECT_FALSE(rt.block_on(timeout(10ms, CancellationToken().cancelled())));
}

TEST(Select, ClosedReceiverDeliversNulloptOnce) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>(1);
  { auto gone = std::move(tx); }
  // A closed, empty channel counts as ready; otherwise this would sleep for the full hour.
  auto r = rt.block_on(select(rx.on_recv(), after(1h)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), std::nullopt);
  EXPECT_TRUE(rx.is_terminated());
}

// A loop of its own: it sleeps until a foreign thread's send makes an input ready, the wait consumes nothing,
// and try_select then takes the element; with no input enabled, sleeping is refused.
TEST(Select, AReadyWaitSleepsUntilAnInputMayBeReadyAndTakesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  CancellationToken never;
  std::thread poke([&] {
    std::this_thread::sleep_for(10ms);
    (void)tx.try_send(7);
  });
  const auto taken = rt.block_on([](Receiver<int>& rx, CancellationToken never) -> asio::awaitable<int> {
    for (;;) {
      auto received = rx.on_recv();
      auto cancelled = never.on_cancelled();
      // Tries before sleeping, so an element that is already queued is taken without a wait. The
      // token is never cancelled, so a result can only be index 0 and std::get<0> cannot throw.
      if (auto r = try_select(received, cancelled)) co_return *std::get<0>(*r);
      ReadyWait wait;
      co_await wait.sleep(received, cancelled);
      // Ends the wait with the same inputs that were given to sleep, while they still exist; the
      // next pass builds new ones.
      wait.end(received, cancelled);
      EXPECT_EQ(rx.len(), 1u) << "the wake-up consumed the element";
    }
  }(rx, never));
  poke.join();
  EXPECT_EQ(taken, 7);
  EXPECT_THROW(rt.block_on([](Receiver<int>& rx) -> asio::awaitable<void> {
    auto left_out = when(false, rx.on_recv());
    ReadyWait wait;
    co_await wait.sleep(left_out);
  }(rx)),
               std::logic_error);
}

}  // namespace
}  // namespace korva::runtime
