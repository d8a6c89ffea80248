// The scheduler's tick with many periodic jobs: N jobs over N / 100 hosts, intervals spread evenly over 30 to
// 300 seconds, offsets assigned. Measured per tick (CPU time of the one thread that runs it):
//
//   BM_Tick/N            on_tick as the task runs it: due test of every job, metrics, one scan command per
//                        due job into the momo source's channel (drained between ticks, untimed)
//   BM_TickAfterAdd/N    the same tick when a job was added since the last one: offsets of every job first
//   BM_FlatDueTest/N     the peer: the same due test over a flat array of the same jobs, nothing else; the
//                        least any tick that tests every job can cost
//
// Counters: bytes_per_job (heap held by the periodic bookkeeping divided by N), due_per_tick, and core_share,
// the tick's CPU time as a share of the one second between ticks. Run with --benchmark_repetitions=5; the
// min, median and max rows are the figures of bench/README.md.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "scheduler/scheduler.h"

namespace {

std::atomic<std::int64_t> g_heap_bytes{0};

}  // namespace

// Heap accounting for bytes_per_job: every allocation of the process is counted with its size.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_heap_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p, std::size_t size) noexcept {
  g_heap_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p) noexcept {
  // Unsized deletes come only from code that did not see the size; they are not subtracted.
  std::free(p);
}

namespace {

using korva::scheduler::Job;
using korva::scheduler::MomoSourceCommand;
using korva::scheduler::Periodic;
using korva::scheduler::Scheduler;

constexpr std::int64_t kJobsPerHost = 100;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t interval_of(std::int64_t i) { return 30 + static_cast<std::uint64_t>(i * 7919 % 271); }

// Fills the periodic bookkeeping and returns the heap it took.
std::int64_t fill(Periodic& periodic, std::int64_t jobs) {
  const std::int64_t before = g_heap_bytes.load();
  const std::int64_t hosts = std::max<std::int64_t>(1, jobs / kJobsPerHost);
  for (std::int64_t i = 0; i < jobs; ++i) {
    periodic.add("10.0." + std::to_string(i % hosts / 256) + "." + std::to_string(i % hosts % 256),
                 Job{static_cast<std::int32_t>(i), interval_of(i)});
  }
  return g_heap_bytes.load() - before;
}

// 10 000 to 1 000 000 jobs, in milliseconds, with min and max beside mean and median.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min",
                       [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max",
                       [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void run_ticks(benchmark::State& state, bool add_before_each) {
  const std::int64_t jobs = state.range(0);
  korva::runtime::Runtime rt(1);
  Scheduler scheduler(0);
  const std::int64_t bytes = fill(scheduler.periodic, jobs);
  scheduler.algorithm.assign_offsets(scheduler.periodic);
  auto [momo_tx, momo_rx] = korva::runtime::make_channel<MomoSourceCommand>(1u << 22);
  korva::runtime::CancellationToken token;
  std::int64_t due = 0;
  std::int64_t ticks = 0;
  double cpu = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      bool jobs_changed = add_before_each;
      const double started = thread_cpu_seconds();
      co_await scheduler.on_tick(0, jobs_changed, momo_tx, token);
      cpu += thread_cpu_seconds() - started;
      state.PauseTiming();
      due += static_cast<std::int64_t>(momo_rx.len());
      ++ticks;
      while (momo_rx.try_recv()) {
      }
      state.ResumeTiming();
    }
  }());
  state.counters["bytes_per_job"] = static_cast<double>(bytes) / static_cast<double>(jobs);
  state.counters["due_per_tick"] =
      static_cast<double>(due) / static_cast<double>(std::max<std::int64_t>(ticks, 1));
  // CPU seconds per tick over the one second between ticks.
  state.counters["core_share"] = cpu / static_cast<double>(std::max<std::int64_t>(ticks, 1));
}

void BM_Tick(benchmark::State& state) { run_ticks(state, false); }
void BM_TickAfterAdd(benchmark::State& state) { run_ticks(state, true); }

void BM_FlatDueTest(benchmark::State& state) {
  const std::int64_t jobs = state.range(0);
  Periodic periodic;
  fill(periodic, jobs);
  korva::scheduler::Quelm{0}.assign_offsets(periodic);
  std::vector<Job> flat;
  for (const auto& [host, list] : periodic.hosts()) flat.insert(flat.end(), list.begin(), list.end());
  std::uint64_t t = 0;
  std::int64_t due = 0;
  for (auto _ : state) {
    std::vector<std::int32_t> ids;
    for (const Job& job : flat) {
      if (t % job.interval == job.action_index) ids.push_back(job.id);
    }
    ++t;
    due += static_cast<std::int64_t>(ids.size());
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["due_per_tick"] = static_cast<double>(due) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Tick)->Apply(sizes);
BENCHMARK(BM_TickAfterAdd)->Apply(sizes);
BENCHMARK(BM_FlatDueTest)->Apply(sizes);

BENCHMARK_MAIN();
