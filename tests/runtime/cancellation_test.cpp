/*
 * Checks that cancelling a copy of a token on a plain thread wakes ten coroutines parked on the
 * original, and that waiting on a cancelled token returns.
 */
#include "runtime/cancellation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace korva::runtime {
namespace {

TEST(CancellationToken, CancelFromAForeignThreadWakesEveryWaiter) {
  Runtime rt(4);
  CancellationToken token;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 10; ++i) waiters.push_back(spawn(rt.executor(), token.cancelled()));
  // Without this poll a waiter might first run after the cancel, and no wake-up would be tested.
  rt.context().poll();
  for (auto& w : waiters) ASSERT_FALSE(w.is_finished());
  EXPECT_FALSE(token.is_cancelled());

  std::thread signal([copy = token] {
    copy.cancel();
    copy.cancel();  // a second cancel changes nothing
  });
  signal.join();
  for (auto& w : waiters) EXPECT_TRUE(rt.block_on(w.join()).ok());
  EXPECT_TRUE(token.is_cancelled());
  // Already cancelled: returns at once.
  rt.block_on(token.cancelled());
}

}  // namespace
}  // namespace korva::runtime
