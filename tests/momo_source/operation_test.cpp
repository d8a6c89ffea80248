#include "momo_source/operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "momo_source/alarm.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace korva::momo_source {
namespace {

using namespace std::chrono_literals;
using Operation = RunningOperations::Operation;

const runtime::TimePoint kStart = runtime::TimePoint(100s);

Operation scan_of(std::int32_t job, runtime::TimePoint deadline) {
  return Operation{{subjects::JobCategory::SensorScan, job}, OperationType::Scan, deadline};
}

// Ends come back in any order; expiry takes the oldest running operation only once its deadline is reached.
TEST(RunningOperations, FinishAndExpireInDeadlineOrder) {
  RunningOperations running;
  std::vector<OperationId> ids;
  for (std::int32_t job = 1; job <= 4; ++job) ids.push_back(running.start(scan_of(job, kStart + job * 1s)));
  EXPECT_EQ(running.size(), 4u);
  EXPECT_EQ(running.next_deadline(), kStart + 1s);

  // The oldest finishes first: the next deadline moves on.
  EXPECT_EQ(running.finish(ids[0])->job.id, 1);
  EXPECT_EQ(running.next_deadline(), kStart + 2s);
  // One in the middle finishes: the oldest stays.
  EXPECT_EQ(running.finish(ids[2])->job.id, 3);
  EXPECT_EQ(running.next_deadline(), kStart + 2s);

  EXPECT_FALSE(running.take_expired(kStart + 1s)) << "job 2's deadline is not reached";
  EXPECT_EQ(running.take_expired(kStart + 4s)->job.id, 2);
  EXPECT_EQ(running.take_expired(kStart + 4s)->job.id, 4);
  EXPECT_FALSE(running.take_expired(kStart + 4s));
  EXPECT_TRUE(running.empty());
  EXPECT_FALSE(running.next_deadline());
}

// The end of an operation that timed out is not taken for the later operation that reuses its slot, and an
// end counts once.
TEST(RunningOperations, LateAndRepeatedEndsAreStale) {
  RunningOperations running;
  const OperationId abandoned = running.start(scan_of(1, kStart));
  ASSERT_TRUE(running.take_expired(kStart));
  const OperationId next = running.start(scan_of(2, kStart + 1s));
  EXPECT_EQ(next.slot, abandoned.slot) << "the freed slot is reused";
  EXPECT_FALSE(running.finish(abandoned));
  EXPECT_EQ(running.size(), 1u);
  EXPECT_EQ(running.finish(next)->job.id, 2);
  EXPECT_FALSE(running.finish(next));
  EXPECT_FALSE(running.finish(OperationId{7, 1})) << "a slot that never existed";
  EXPECT_TRUE(running.empty());
}

// Slots are reused, so a steady flow of operations keeps the slot count at the most that ran at once.
TEST(RunningOperations, SlotsAreReused) {
  RunningOperations running;
  std::vector<OperationId> ids;
  for (int round = 0; round < 100; ++round) {
    for (std::int32_t job = 0; job < 3; ++job) ids.push_back(running.start(scan_of(job, kStart + 1s)));
    for (const OperationId id : ids) ASSERT_TRUE(running.finish(id));
    for (const OperationId id : ids) EXPECT_LT(id.slot, 3u);
    ids.clear();
  }
  EXPECT_TRUE(running.empty());
}

// A time-out beyond the clock means no deadline; otherwise the deadline is now + time-out.
TEST(RunningOperations, DeadlineAfterATimeout) {
  EXPECT_EQ(deadline_after(1200s, kStart), kStart + 1200s);
  EXPECT_EQ(deadline_after(std::chrono::seconds::max(), kStart), runtime::TimePoint::max());
  RunningOperations running;
  running.start(scan_of(1, runtime::TimePoint::max()));
  EXPECT_FALSE(running.next_deadline()) << "an operation without time-out arms no alarm";
  EXPECT_FALSE(running.take_expired(runtime::TimePoint::max() - 1s));
}

// The alarm keeps the earliest deadline it was armed for, rings once that has come (long before the 20 s of
// the other input), and is disarmed by the ring.
TEST(Alarm, RingsAtTheEarliestArmedDeadline) {
  runtime::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    Alarm alarm(co_await asio::this_coro::executor);
    EXPECT_FALSE(alarm.arm_by(std::nullopt));
    const auto now = runtime::steady_now();
    const struct {
      runtime::TimePoint first;
      runtime::TimePoint second;
    } cases[] = {
        {now + 50ms, now + 30s},  // a later deadline leaves the alarm as it is
        {now + 30s, now + 50ms},  // an earlier one arms it again
        {now - 1s, now + 30s},    // a deadline passed already rings at once
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(alarm.arm_by(c.first));
      EXPECT_TRUE(alarm.arm_by(c.second));
      auto first = co_await runtime::select(alarm.on_ring(), runtime::after(20s));
      EXPECT_EQ(first.index(), 0u);
      EXPECT_FALSE(alarm.arm_by(std::nullopt)) << "the ring disarmed it";
    }
  }());
}

}  // namespace
}  // namespace korva::momo_source
