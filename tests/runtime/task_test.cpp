/*
 * Races coroutines against each other and collects their results as they finish. Apart from one
 * task that sleeps and throws, each parks on a cancellation token, so cancelling that token
 * decides when it ends and no order hangs on timing. Handles passed to a race stay joinable, which
 * lets a test read the outcomes afterwards.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> until(CancellationToken t) { co_await t.cancelled(); }

TEST(FirstOf, ReportsTheIndexOfTheTaskThatFinishedFirst) {
  Runtime rt(4);
  for (std::size_t winner = 0; winner < 4; ++winner) {
    SCOPED_TRACE(winner);
    std::vector<CancellationToken> stop(4);
    auto first = spawn(rt.executor(), first_of(rt.executor(), until(stop[0]), until(stop[1]), until(stop[2]),
                                               until(stop[3])));
    rt.context().poll();
    EXPECT_FALSE(first.is_finished());
    stop[winner].cancel();
    EXPECT_EQ(rt.block_on(first.join()).value(), winner);
    for (auto& t : stop) t.cancel();
  }
}

TEST(FirstOf, LeavesTheOutcomesInTheHandles) {
  Runtime rt(2);
  CancellationToken never;
  auto slow = spawn(rt.executor(), until(never));
  auto fails = spawn(rt.executor(), []() -> asio::awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("task failed");
  }());
  // A task that ends by throwing counts as finished: `fails` is the second argument, hence index
  // 1.
  EXPECT_EQ(rt.block_on(first_of(slow, fails)), 1u);
  auto outcome = rt.block_on(fails.join());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "task failed");
  EXPECT_FALSE(slow.is_finished());
  never.cancel();
  EXPECT_TRUE(rt.block_on(slow.join()).ok());
}

TEST(TaskSet, YieldsEveryOutcomeInOrderOfCompletion) {
  Runtime rt(4);
  std::vector<int> order = rt.block_on([](Runtime& rt) -> asio::awaitable<std::vector<int>> {
    TaskSet<int> set;
    std::vector<CancellationToken> go(3);
    for (int i = 0; i < 3; ++i) {
      // The token and the index are parameters, not captures, because the closure is gone after
      // this statement while the coroutine frame, which holds its parameters, lives on.
      set.spawn(rt.executor(), [](CancellationToken t, int i) -> asio::awaitable<int> {
        co_await t.cancelled();
        co_return i;
      }(go[i], i));
    }
    std::vector<int> order;
    // Awaiting each result before the next release fixes the order even on four threads.
    for (int i : {2, 0, 1}) {
      EXPECT_EQ(set.size(), 3u - order.size());
      go[i].cancel();
      auto r = co_await set.next();
      order.push_back(r->value());
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(co_await set.next(), std::nullopt);
    co_return order;
  }(rt));
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

}  // namespace
}  // namespace korva::runtime
