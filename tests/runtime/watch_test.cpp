/*
 * Checks a channel that keeps only the latest value and wakes its receivers when that value
 * changes. The tests about waking park a coroutine in changed() or wait_for(), poll the context so
 * that it really reaches the wait, then send and look at whether it resumed. A wait_for()
 * predicate also runs on the sender's side, so a rejected value resumes nothing, and the predicate
 * must go when its coroutine is destroyed. Destroying the sender ends open waits.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace korva::runtime {
namespace {

struct Metrics {
  int zombies = 0;
  int load = 0;
  bool operator==(const Metrics&) const = default;
};

// Counts until changed() returns false, which happens once the sender is gone. The receiver is
// taken by value so that it lives in the coroutine's frame for the whole loop.
asio::awaitable<int> count_changes(WatchReceiver<Metrics> rx) {
  int n = 0;
  while (co_await rx.changed()) ++n;
  co_return n;
}

TEST(Watch, WakesWaitersOnlyOnAChange) {
  Runtime rt(1);
  auto [tx, rx] = make_watch(Metrics{});
  auto waiter = spawn(rt.executor(), [](WatchReceiver<Metrics> rx) -> asio::awaitable<Metrics> {
    co_await rx.changed();
    co_return rx.get();
  }(rx));
  rt.context().poll();
  ASSERT_FALSE(waiter.is_finished());

  EXPECT_FALSE(tx.send_if_changed(Metrics{}));
  EXPECT_FALSE(tx.send_if_modified([](Metrics&) { return false; }));
  rt.context().poll();
  EXPECT_FALSE(waiter.is_finished()) << "woken without a change";
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send_if_changed(Metrics{3, 0}));
  EXPECT_EQ(rt.block_on(waiter.join()).value(), (Metrics{3, 0}));
}

TEST(Watch, EveryReceiverSeesTheLatestValueAndTheSenderGoing) {
  Runtime rt(4);
  auto [tx, rx] = make_watch(Metrics{});
  auto a = spawn(rt.executor(), count_changes(rx));
  auto b = spawn(rt.executor(), count_changes(tx.subscribe()));
  // The thread owns the sender, so the sender dies with it; without that both counting loops would
  // wait forever and the joins below would hang.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 1000; ++i) tx.send(Metrics{i, i});
  });
  producer.join();
  // Each saw at least one change and ended when the sender went; changes may be coalesced.
  int seen_a = rt.block_on(a.join()).value();
  int seen_b = rt.block_on(b.join()).value();
  // Holds even if a task first runs after the sender has gone: the unseen last value is still
  // reported before the end.
  EXPECT_GE(seen_a, 1);
  EXPECT_LE(seen_a, 1000);
  EXPECT_GE(seen_b, 1);
  EXPECT_EQ(rx.get(), (Metrics{1000, 1000}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, WaitForTestsTheCurrentValueThenEachChange) {
  Runtime rt(2);
  auto [tx, rx] = make_watch(Metrics{25, 0});
  auto pred = [](const Metrics& m) { return m.zombies >= 20; };
  EXPECT_EQ(rt.block_on(rx.wait_for(pred)), (Metrics{25, 0}));

  tx.send(Metrics{0, 0});
  auto later = spawn(rt.executor(), rx.wait_for(pred));
  std::thread producer([&tx] {
    for (int z = 1; z <= 20; ++z) tx.send(Metrics{z, 0});
  });
  producer.join();
  // Of 1 to 20 only the last value passes the test, so the result is the same however many values
  // were coalesced.
  EXPECT_EQ(rt.block_on(later.join()).value(), (Metrics{20, 0}));

  tx.send(Metrics{0, 0});
  auto never = spawn(rt.executor(), rx.wait_for(pred));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(never.join()).value(), std::nullopt);
}

TEST(Watch, WaitForSleepsThroughValuesItsPredicateRejects) {
  Runtime rt(1);
  auto [tx, rx] = make_watch(Metrics{});
  auto hit = spawn(rt.executor(), rx.wait_for([](const Metrics& m) { return m.zombies >= 20; }));
  rt.context().poll();
  ASSERT_FALSE(hit.is_finished());

  // Values that do not match, also from another thread, resume nothing.
  std::thread producer([&tx] {
    for (int z = 0; z < 20; ++z) tx.send(Metrics{z, z});
  });
  producer.join();
  // poll() returns the number of handlers it ran, so zero shows that the rejected values 0 to 19
  // did not even queue a resume.
  EXPECT_EQ(rt.context().poll(), 0u) << "woken by a value that does not match";

  // A match replaced by a value that does not match before the waiter ran: it tests the latest value and
  // sleeps on.
  tx.send(Metrics{20, 0});
  tx.send(Metrics{3, 0});
  rt.context().poll();
  EXPECT_FALSE(hit.is_finished());

  tx.send(Metrics{21, 1});
  EXPECT_EQ(rt.block_on(hit.join()).value(), (Metrics{21, 1}));
}

TEST(Watch, APredicateThatThrowsOnTheSendersSideThrowsInTheWaiter) {
  Runtime rt(1);
  auto [tx, rx] = make_watch(Metrics{});
  auto hit = spawn(rt.executor(), rx.wait_for([](const Metrics& m) {
    if (m.load < 0) throw std::runtime_error("negative load");
    return m.zombies >= 20;
  }));
  rt.context().poll();
  ASSERT_FALSE(hit.is_finished());
  // The predicate throws while send() tests it; send() must keep that from its caller and hand the
  // exception to the waiter, whose task it ends.
  EXPECT_NO_THROW(tx.send(Metrics{0, -1}));
  auto outcome = rt.block_on(hit.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "negative load");
}

TEST(Watch, AWaitForDestroyedWithItsRuntimeLeavesNoPredicateBehind) {
  // The sender outlives the runtime whose destruction destroys the waiting coroutine (and its predicate)
  // without resuming it: later values must not test the predicate that is gone.
  auto [tx, rx] = make_watch(Metrics{});
  int tested = 0;
  {
    Runtime rt(1);
    auto waiting = spawn(rt.executor(), [](WatchReceiver<Metrics> r, int& n) -> asio::awaitable<void> {
      std::vector<int> owned(4, 0);  // state of the frame the predicate reads
      (void)co_await r.wait_for([&](const Metrics& m) {
        ++n;
        return m.zombies == owned[0] + 100;
      });
    }(rx, tested));
    rt.context().poll();
    ASSERT_FALSE(waiting.is_finished());
  }
  // The predicate may have run while the runtime lived, so only calls after this point count.
  const int before = tested;
  tx.send(Metrics{1, 1});
  tx.send(Metrics{100, 0});
  EXPECT_EQ(tested, before) << "a predicate of a destroyed wait was tested";
}

TEST(Watch, NewReceiversCountTheCurrentValueAsSeen) {
  auto [tx, rx] = make_watch(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  // Subscribed after send(2), this receiver starts level with it, while rx, made before, still has
  // it unseen.
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  auto copy = rx;
  EXPECT_FALSE(copy.has_changed());
}

}  // namespace
}  // namespace korva::runtime
