#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;

// Jobs stuck in a "module call" until released; released when the test ends, whatever happens. The jobs
// share the latch, so a thread leaving it late never touches a finished test.
struct StuckCalls {
  std::shared_ptr<std::latch> latch = std::make_shared<std::latch>(1);
  ~StuckCalls() { release(); }
  void release() {
    if (!released.exchange(true)) latch->count_down();
  }
  auto job() {
    return [l = latch] { l->wait(); };
  }
  std::atomic<bool> released{false};
};

TEST(BlockingPool, KeepsServingWhileSomeThreadsAreStuck) {
  StuckCalls stuck;
  Runtime rt(2);
  BlockingPool& pool = rt.blocking();
  std::vector<JoinHandle<void>> hung;
  for (int i = 0; i < 8; ++i) hung.push_back(pool.submit(stuck.job()));

  int sum = rt.block_on([](BlockingPool& pool) -> asio::awaitable<int> {
    int total = 0;
    for (int i = 1; i <= 100; ++i) total += (co_await pool.run([i] { return i; })).value();
    co_return total;
  }(pool));
  EXPECT_EQ(sum, 5050);
  EXPECT_GE(pool.thread_count(), 9u);
  for (auto& h : hung) EXPECT_FALSE(h.is_finished());
  stuck.release();
  for (auto& h : hung) EXPECT_TRUE(rt.block_on(h.join()).ok());
}

TEST(BlockingPool, ResumesTheCallerOnItsOwnExecutor) {
  Runtime rt(1);
  const auto io_thread = std::this_thread::get_id();
  auto [job_thread, resumed_thread] =
      rt.block_on([](BlockingPool& pool) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto r = co_await pool.run([] { return std::this_thread::get_id(); });
        co_return std::pair(r.value(), std::this_thread::get_id());
      }(rt.blocking()));
  EXPECT_NE(job_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(BlockingPool, ReportsAThrowingJobAsJoinError) {
  Runtime rt(1);
  auto r = rt.block_on(rt.blocking().run([]() -> int { throw std::runtime_error("module exploded"); }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "module exploded");
}

TEST(BlockingPool, QueuesBeyondTheCapAndRetiresIdleThreads) {
  StuckCalls stuck;
  Runtime rt(1, BlockingPool::Options{.max_threads = 2, .keep_alive = 20ms});
  BlockingPool& pool = rt.blocking();
  auto a = pool.submit(stuck.job());
  auto b = pool.submit(stuck.job());
  auto queued = pool.submit([] { return 7; });
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(queued.is_finished());
  stuck.release();
  EXPECT_EQ(rt.block_on(queued.join()).value(), 7);
  // Idle threads leave after keep_alive.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(rt.block_on(pool.run([] { return 8; })).value(), 8);
}

TEST(BlockingPool, ThreadsBeyondWhatASteadyLoadNeedsRetire) {
  StuckCalls stuck;
  Runtime rt(1, BlockingPool::Options{.keep_alive = 300ms});
  BlockingPool& pool = rt.blocking();
  std::vector<JoinHandle<void>> burst;
  for (int i = 0; i < 16; ++i) burst.push_back(pool.submit(stuck.job()));
  ASSERT_EQ(pool.thread_count(), 16u);
  stuck.release();
  for (auto& h : burst) ASSERT_TRUE(rt.block_on(h.join()).ok());
  // One short job every 10 ms for 2 s: were the 16 threads to take turns, each would get a job every 160 ms
  // or so, well inside keep_alive, and none would ever retire.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(rt.block_on(pool.run([] {})).ok());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(pool.thread_count(), 4u);
}

TEST(BlockingPool, DestroyingThePoolReportsQueuedJobs) {
  StuckCalls stuck;
  std::optional<JoinHandle<int>> queued;
  Runtime rt(1);
  {
    BlockingPool pool(BlockingPool::Options{.max_threads = 1});
    auto busy = pool.submit(stuck.job());
    queued = pool.submit([] { return 1; });
  }
  auto r = rt.block_on(queued->join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "blocking job was not run");
}

// Records whether a posted job ran and whether it was destroyed.
struct PostedProbe {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
  struct Job {
    std::shared_ptr<std::atomic<int>> runs, destroyed;
    Job(std::shared_ptr<std::atomic<int>> r, std::shared_ptr<std::atomic<int>> d)
        : runs(std::move(r)), destroyed(std::move(d)) {}
    Job(Job&& other) noexcept = default;
    ~Job() {
      if (destroyed) ++*destroyed;
    }
    void operator()() { ++*runs; }
  };
  Job job() { return Job(runs, destroyed); }
};

TEST(BlockingPool, APostedJobRunsOnAPoolThreadAndADroppedOneIsDestroyedUnrun) {
  StuckCalls stuck;
  PostedProbe ran, dropped;
  std::latch done(1);
  std::thread::id job_thread;
  {
    BlockingPool pool(BlockingPool::Options{.max_threads = 2});
    pool.post([&] {
      job_thread = std::this_thread::get_id();
      done.count_down();
    });
    done.wait();
    pool.post(ran.job());
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (*ran.destroyed == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    pool.post(stuck.job());
    pool.post(stuck.job());
    pool.post(dropped.job());  // both threads are stuck: it queues
    EXPECT_EQ(pool.queued(), 1u);
  }
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(*ran.runs, 1);
  EXPECT_EQ(*ran.destroyed, 1);
  EXPECT_EQ(*dropped.runs, 0);
  EXPECT_EQ(*dropped.destroyed, 1);
}

TEST(BlockingPool, APostedJobThatThrowsLeavesItsThreadServing) {
  Runtime rt(1, BlockingPool::Options{.max_threads = 1});
  rt.blocking().post([]() -> void { throw std::runtime_error("module exploded"); });
  EXPECT_EQ(rt.block_on(rt.blocking().run([] { return 3; })).value(), 3);
  EXPECT_EQ(rt.blocking().thread_count(), 1u);
}

// Jobs posted from several threads at once, many of them while the pool's threads come back from the
// previous ones: every job runs exactly once.
TEST(BlockingPool, JobsFromManyThreadsAtOnceEachRunOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kJobs = 2000;
  BlockingPool pool;
  std::vector<std::atomic<int>> runs(kSubmitters * kJobs);
  std::latch all_ran(kSubmitters * kJobs);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        pool.post([&, n = t * kJobs + i] {
          ++runs[n];
          all_ran.count_down();
        });
      }
    });
  }
  for (auto& t : submitters) t.join();
  all_ran.wait();
  for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
}

}  // namespace
}  // namespace korva::runtime

namespace korva::runtime {
namespace {

enum class Completion { Finished, TimedOut };

// How a component watches a blocking call: the call's handle against a deadline, inside a set of
// running operations.
asio::awaitable<std::pair<int, Completion>> observe(int job, JoinHandle<void> call, SteadyDuration limit) {
  auto r = co_await select(call.on_finished(), after(limit));
  co_return std::pair(job, r.index() == 0 ? Completion::Finished : Completion::TimedOut);
}

TEST(BlockingPool, ASetOfObservedCallsReportsTheHungOneAsTimedOut) {
  StuckCalls stuck;
  Runtime rt(2);
  auto results = rt.block_on([](Runtime& rt,
                                StuckCalls& stuck) -> asio::awaitable<std::map<int, Completion>> {
    TaskSet<std::pair<int, Completion>> ops;
    ops.spawn(rt.executor(), observe(0, rt.blocking().submit(stuck.job()), std::chrono::milliseconds(50)));
    for (int job = 1; job <= 20; ++job) {
      ops.spawn(rt.executor(), observe(job, rt.blocking().submit([] {}), std::chrono::hours(1)));
    }
    std::map<int, Completion> results;
    CancellationToken never;
    while (!ops.empty()) {
      auto ev = co_await select(never.on_cancelled(), when(!ops.empty(), ops.on_next()));
      if (ev.index() == 1) {
        auto [job, how] = std::get<1>(ev).value();
        results[job] = how;
      }
    }
    co_return results;
  }(rt, stuck));
  ASSERT_EQ(results.size(), 21u);
  EXPECT_EQ(results[0], Completion::TimedOut);
  for (int job = 1; job <= 20; ++job) EXPECT_EQ(results[job], Completion::Finished) << job;
}

}  // namespace
}  // namespace korva::runtime
