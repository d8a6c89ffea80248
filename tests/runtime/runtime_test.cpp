/*
 * Checks that block_on passes on a coroutine's value or exception, that a multi-thread runtime
 * uses more than one thread, and that destroying a runtime frees the tasks still parked in it.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  for (std::size_t threads : {1u, 3u}) {
    Runtime rt(threads);
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine; without it the exception would leave
      // the call itself, before block_on had anything to run.
      co_return;
    }()),
                 std::runtime_error);
  }
}

TEST(Runtime, MultiThreadRunsTasksOnSeveralThreads) {
  Runtime rt = Runtime::multi_thread();
  EXPECT_EQ(rt.threads(), std::max(1u, std::thread::hardware_concurrency()));
  if (rt.threads() < 2) GTEST_SKIP() << "one CPU";
  std::mutex m;
  std::set<std::thread::id> ids;
  rt.block_on([](Runtime& rt, std::mutex& m, std::set<std::thread::id>& ids) -> asio::awaitable<void> {
    // Blocking tasks hold their thread, so the others must run elsewhere.
    TaskSet<void> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.spawn(rt.executor(), [](std::mutex& m, std::set<std::thread::id>& ids) -> asio::awaitable<void> {
        for (int k = 0; k < 200; ++k) {
          {
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
            // Both tasks stop once two thread ids are recorded; failing that, each gives up after
            // 200 rounds.
            if (ids.size() >= 2) co_return;
          }
          std::this_thread::sleep_for(1ms);
          co_await sleep(0ms);
        }
      }(m, ids));
    }
    // The tasks borrow m and ids, which are destroyed before rt, so they must finish here.
    while (co_await tasks.next()) {
    }
  }(rt, m, ids));
  EXPECT_GE(ids.size(), 2u);
}

TEST(Runtime, DestroyingTheRuntimeFreesParkedTasks) {
  // A task parked on a channel that never delivers: destroying the runtime must free it (LeakSanitizer).
  auto [tx, rx] = make_channel<std::string>(1);
  {
    Runtime rt(1);
    // The task's frame owns the receiver, so a closed tx later shows that the frame was destroyed.
    spawn(rt.executor(),
          [](Receiver<std::string> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)));
    // Runs the loop briefly so that the task can reach its recv and park.
    rt.block_on(sleep(1ms));
  }
  // The receiver went with the task.
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace korva::runtime
