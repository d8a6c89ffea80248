/*
 * Checks how jobs are listed under their hosts and how a tick counter spreads them over time.
 * Scheduling takes two steps: assign_offsets() writes an action_index into the jobs, computed from
 * the counter, and each due_jobs() call then compares the counter with those offsets and advances
 * it by one. Offsets do not follow later changes to the list, so they have to be assigned again
 * after jobs are added. The tests on pruning also install a capturing log subscriber before the
 * first add and uninstall it before reading the events.
 */
#include "scheduler/periodic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel_logger/subscriber.h"

namespace korva::scheduler {
namespace {

// The ids of each host's jobs, in list order.
std::map<std::string, std::vector<std::int32_t>> listing(const Periodic& periodic) {
  std::map<std::string, std::vector<std::int32_t>> out;
  for (const auto& [host, jobs] : periodic.hosts()) {
    // The map entry is made only when a host has a job, so a host kept with an empty list would
    // not show up here; pruning is therefore checked through the log event or hosts().count().
    for (const Job& job : jobs) out[host].push_back(job.id);
  }
  return out;
}

TEST(Quelm, SpreadsTheJobsOfEachHostByTheFormula) {
  Periodic periodic;
  for (std::int32_t id : {1, 2, 3}) periodic.add("a", Job{id, 60});
  periodic.add("b", Job{10, 30});
  // Ten jobs every 5 seconds make 2 per second, a spacing of 1/2 that is raised to 1. Host "a" has
  // 3 jobs in 60 seconds, a spacing of 20 that is lowered to 5.
  for (std::int32_t id = 20; id < 30; ++id) periodic.add("c", Job{id, 5});
  for (std::int32_t id : {40, 41}) periodic.add("d", Job{id, 2});  // rate 1/s: spacing 1
  periodic.add("e", Job{50, 400});
  periodic.add("e", Job{51, 400});  // rate 1/200 per second: spacing 200 lowered to 5
  Quelm quelm{99};
  quelm.assign_offsets(periodic);

  // Hosts are numbered in map order; base = counter + 1 = 100.
  std::uint64_t h = 0;
  for (const auto& [host, jobs] : periodic.hosts()) {
    SCOPED_TRACE(host);
    std::vector<std::uint64_t> shifts;
    if (host == "a") shifts = {0, 5, 10};
    if (host == "b") shifts = {0};
    if (host == "c") shifts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (host == "d") shifts = {0, 1};
    if (host == "e") shifts = {0, 5};
    ASSERT_EQ(jobs.size(), shifts.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      // For "b", h is 1: (100 + 7 + 0) % 30 = 17. For "c", h is 2, and its second job gets (100 +
      // 14 + 1) % 5 = 0; ten jobs at interval 5 thus share five offsets in pairs.
      EXPECT_EQ(jobs[j].action_index, (100 + 7 * h + shifts[j]) % jobs[j].interval) << "job " << jobs[j].id;
    }
    ++h;
  }
}

// The example of a single host: three 60-second jobs at counter 99 get the offsets 40, 45 and 50.
TEST(Quelm, ThreeJobsOfOneHostAreFiveSecondsApart) {
  Periodic periodic;
  for (std::int32_t id : {1, 2, 3}) periodic.add("a", Job{id, 60});
  Quelm quelm{99};
  quelm.assign_offsets(periodic);
  const auto& jobs = periodic.hosts().at("a");
  EXPECT_EQ(jobs[0].action_index, 40u);
  EXPECT_EQ(jobs[1].action_index, 45u);
  EXPECT_EQ(jobs[2].action_index, 50u);
  std::map<std::uint64_t, std::vector<std::int32_t>> due;
  // t mirrors the counter: a call tests the value as it stands, then adds one. At t = 100 the
  // remainder 100 % 60 = 40 is the offset of job 1, and the last call, at 239, leaves the counter
  // at 240.
  for (std::uint64_t t = 99; t < 240; ++t) {
    auto ids = quelm.due_jobs(periodic);
    if (!ids.empty()) due[t] = ids;
  }
  const std::map<std::uint64_t, std::vector<std::int32_t>> expected = {{100, {1}}, {105, {2}}, {110, {3}},
                                                                       {160, {1}}, {165, {2}}, {170, {3}},
                                                                       {220, {1}}, {225, {2}}, {230, {3}}};
  EXPECT_EQ(due, expected);
  EXPECT_EQ(quelm.action_counter, 240u);
}

TEST(Quelm, DueJobsAdvanceTheCounterEvenWithoutJobs) {
  Periodic periodic;
  Quelm quelm{std::numeric_limits<std::uint64_t>::max()};
  EXPECT_TRUE(quelm.due_jobs(periodic).empty());
  EXPECT_EQ(quelm.action_counter, 0u) << "the counter wraps";
}

TEST(Quelm, AOneSecondJobIsDueOnEveryTickAndAZeroIntervalNever) {
  Periodic periodic;
  periodic.add("a", Job{1, 1});
  periodic.add("a", Job{2, 0});
  // Eight calls starting three below the maximum carry the counter over its wrap to 0. Any value
  // modulo 1 is 0, so job 1 stays due throughout; job 2 must be passed over before the modulo,
  // since its interval would be a zero divisor.
  Quelm quelm{std::numeric_limits<std::uint64_t>::max() - 3};
  quelm.assign_offsets(periodic);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(quelm.due_jobs(periodic), std::vector<std::int32_t>{1});
}

TEST(Periodic, AddingAListedIdReplacesItInPlace) {
  Periodic periodic;
  periodic.add("a", Job{1, 60});
  periodic.add("a", Job{2, 60});
  // Base 6 gives the two jobs the offsets 6 and 6 + 5 = 11, both nonzero, so a zero found later
  // comes from the replacement.
  Quelm{5}.assign_offsets(periodic);
  periodic.add("a", Job{1, 30});
  const auto& jobs = periodic.hosts().at("a");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, 1);
  EXPECT_EQ(jobs[0].interval, 30u);
  EXPECT_EQ(jobs[0].action_index, 0u) << "a replaced job waits for the next assignment";
  EXPECT_NE(jobs[1].action_index, 0u);
}

TEST(Periodic, AnIdAddedUnderAnotherHostMovesThereAndIsDueOnce) {
  auto capture = std::make_shared<qel_logger::CaptureOutput>();
  auto sub = std::make_shared<qel_logger::Subscriber>();
  sub->outputs.push_back(capture);
  qel_logger::install(sub);

  Periodic periodic;
  periodic.add("a", Job{7, 1});
  periodic.add("b", Job{9, 1});
  periodic.add("b", Job{7, 1});
  // Job 9 leaves "b" while job 7 is still there, so "b" is kept and logs nothing; only "a",
  // emptied by the move of job 7, is pruned.
  periodic.add("c", Job{9, 1});
  qel_logger::uninstall();
  const std::map<std::string, std::vector<std::int32_t>> moved{{"b", {7}}, {"c", {9}}};
  EXPECT_EQ(listing(periodic), moved);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Pruning job-less host from scheduler");
  EXPECT_EQ(events[0].field("host"), "a");
  Quelm quelm{0};
  quelm.assign_offsets(periodic);
  auto due = quelm.due_jobs(periodic);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::int32_t>{7, 9}));
  ASSERT_TRUE(periodic.remove(7));
  EXPECT_FALSE(periodic.remove(7)) << "the job was listed twice";
}

TEST(Periodic, RemoveSwapsTheLastJobInAndPrunesEmptyHosts) {
  auto capture = std::make_shared<qel_logger::CaptureOutput>();
  auto sub = std::make_shared<qel_logger::Subscriber>();
  sub->outputs.push_back(capture);
  qel_logger::install(sub);

  Periodic periodic;
  for (std::int32_t id : {1, 2, 3, 4}) periodic.add("a", Job{id, 60});
  periodic.add("b", Job{9, 60});
  Quelm{0}.assign_offsets(periodic);
  // Job 4 is the fourth of the first host: (1 + 0 + 15) % 60 = 16. Removing job 2 moves it into
  // slot 1, and it has to bring this offset along.
  const std::uint64_t last_offset = periodic.hosts().at("a")[3].action_index;
  const auto removed = periodic.remove(2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, 2);
  EXPECT_EQ(listing(periodic).at("a"), (std::vector<std::int32_t>{1, 4, 3}));
  EXPECT_EQ(periodic.hosts().at("a")[1].action_index, last_offset) << "offsets stay until reassigned";
  EXPECT_FALSE(capture->contains("Pruning job-less host from scheduler"));

  EXPECT_FALSE(periodic.remove(2));
  ASSERT_TRUE(periodic.remove(9));
  EXPECT_EQ(periodic.hosts().count("b"), 0u);
  qel_logger::uninstall();
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Pruning job-less host from scheduler");
  EXPECT_EQ(events[0].target, "scheduler::periodic");
  EXPECT_EQ(events[0].field("host"), "b");
}

// Each id is found under the one host it is listed under, after moves back and forth (a host pruned and
// listed anew in between), removals and a clear.
TEST(Periodic, EveryStepLeavesEachIdFoundWhereItIsListed) {
  using Listing = std::map<std::string, std::vector<std::int32_t>>;
  struct Step {
    const char* host;  // nullptr: remove `id`; "" with id 0: clear
    std::int32_t id;
    bool removed;  // for a removal: whether a job came back
    Listing after;
  };
  // The steps run on one Periodic, so each starts from the listing the row before it left, and a
  // row put in between changes what the later ones must expect. In the fifth, job 1 leaves {1, 2}
  // under "a" for "b"; in the eighth, job 2 leaves "a" empty and the host vanishes.
  const Step steps[] = {
      {"a", 1, false, {{"a", {1}}}},
      {"b", 1, false, {{"b", {1}}}},
      {"a", 1, false, {{"a", {1}}}},
      {"a", 2, false, {{"a", {1, 2}}}},
      {"b", 1, false, {{"a", {2}}, {"b", {1}}}},
      {nullptr, 1, true, {{"a", {2}}}},
      {nullptr, 1, false, {{"a", {2}}}},
      {"b", 2, false, {{"b", {2}}}},
      {"b", 2, false, {{"b", {2}}}},
      {"", 0, false, {}},
      {nullptr, 2, false, {}},
      {"c", 2, false, {{"c", {2}}}},
      {nullptr, 2, true, {}},
      // A removal from a host that keeps other jobs, then that host pruned: the id is found nowhere.
      {"d", 3, false, {{"d", {3}}}},
      {"d", 4, false, {{"d", {3, 4}}}},
      {nullptr, 3, true, {{"d", {4}}}},
      {nullptr, 4, true, {}},
      {nullptr, 3, false, {}},
      {"e", 3, false, {{"e", {3}}}},
  };
  Periodic periodic;
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.host == nullptr) {
      EXPECT_EQ(periodic.remove(step.id).has_value(), step.removed) << "step " << n;
    } else if (step.id == 0) {
      periodic.clear();
    } else {
      periodic.add(step.host, Job{step.id, 60});
    }
    EXPECT_EQ(listing(periodic), step.after) << "step " << n;
    std::size_t listed = 0;
    for (const auto& [host, ids] : step.after) listed += ids.size();
    EXPECT_EQ(periodic.job_count(), listed) << "step " << n;
  }
}

TEST(Periodic, DebugFormsShowIdsAndOffsets) {
  Periodic periodic;
  // The quote inside the host name checks that debug() escapes it; the interval of 60 is not part
  // of the output.
  periodic.add("h\"1", Job{3, 60, 0});
  EXPECT_EQ(periodic.debug(), "Periodic({\"h\\\"1\": [Job { id: 3, action_index: 0 }]})");
  EXPECT_EQ(Quelm{99}.debug(), "Quelm { action_counter: 99 }");
}

}  // namespace
}  // namespace korva::scheduler
