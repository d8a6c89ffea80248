// Scans per second through the momo source, with 1, 1 000 and 100 000 instances of the test module's ping
// sensor (whose scan records the call and returns at once), beside the strongest fair peer: the same module
// calls submitted straight to the same blocking pool, each awaited under the same time-out (its join handle
// raced against a timer for its deadline), without commands, state machine or observed operations; and,
// for comparison, the same peer without time-out, which does less than the job. Each round scans every
// instance once (for one instance, 20 000 times in a row) and waits until all its scans are done; for the
// momo source that wait is one more command per round. Every figure is taken at least 5 times and printed
// as min / median / max: scans per second of wall time, and the CPU time of the whole process (all threads,
// user and system) per scan, with the part of it on the blocking pool's threads. Within each repetition
// the sides alternate in chunks of rounds (for one instance 20 chunks of 1 000 rounds), so that all of them
// see the same state of the machine. The momo source's overhead per scan is the difference of the medians,
// of wall time and of CPU time, and beside it the median of the differences chunk by chunk (each chunk of
// the source against the peer's chunk next to it).
//
// Then the memory the momo source keeps per instance: the heap growth while 100 000 instances are stored
// in Failed(Simulation), which calls no module and keeps no settings, so the figure is the source's own
// state alone.
//
// Usage: bench_momo_source [repetitions [instances...]]   (by default 1, 1000 and 100000 instances)
// With KORVA_BENCH_SIDE=source, =direct, =untimed or =driver only that side runs, a repetition in one chunk
// (for a profiler). The driver side (one instance only) runs the momo source's rounds with the sentinel
// alone and no scan: what the driver's sends, its sentinel and its waits on the metrics cost per round,
// beside the scan rounds.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "momo_source/momo_source.h"
#include "momo_source/settings_support.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "support/temp_dir.h"

// Under valgrind --tool=callgrind each timed chunk's rounds are counted on their own (a dump per chunk, with
// a side run alone one per repetition); elsewhere these do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

namespace korva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using momo_source::MomoSourceCommand;

// The momo time-out of both sides.
constexpr std::chrono::seconds kTimeout{1200};

struct Figures {
  double min = 0, median = 0, max = 0;
};

// One timed repetition: wall seconds and the CPU seconds of the whole process (every thread, user and
// system), which the load of other processes on the machine disturbs far less; of them, those of the
// blocking pool's threads (where the module calls run), so that the rest is the io threads'.
struct Sample {
  double wall = 0;
  double cpu = 0;
  double pool_cpu = 0;
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The time on a processor of each thread named like the blocking pool's, by thread id, from the scheduler's
// per-thread statistics (nanoseconds, the first field of /proc/self/task/<tid>/schedstat).
using ThreadTimes = std::map<std::string, std::uint64_t>;
ThreadTimes pool_thread_times() {
  const std::string pool_name = runtime::BlockingPool::Options{}.thread_name;
  ThreadTimes times;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != pool_name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) times[task.path().filename().string()] = on_cpu_ns;
  }
  return times;
}

// The pool threads' time since `before`, thread by thread: a thread that ended meanwhile (the pool retires
// threads idle for its keep-alive, so it did next to nothing in the window) would otherwise take its whole
// past with it and make the sum negative.
double pool_cpu_seconds_since(const ThreadTimes& before) {
  std::uint64_t ns = 0;
  for (const auto& [tid, now] : pool_thread_times()) {
    const auto then = before.find(tid);
    ns += then == before.end() ? now : now - std::min(now, then->second);
  }
  return static_cast<double>(ns) / 1e9;
}

// The CPU readings come before the clock starts and after it stops, so that reading them (the pool threads'
// from /proc) does not count in the wall time.
class Stopwatch {
 public:
  Sample elapsed() const {
    const auto wall_end = Clock::now();
    return {std::chrono::duration<double>(wall_end - wall_).count(), process_cpu_seconds() - cpu_,
            pool_cpu_seconds_since(pool_)};
  }

 private:
  ThreadTimes pool_ = pool_thread_times();
  double cpu_ = process_cpu_seconds();
  Clock::time_point wall_ = Clock::now();
};

Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// The sides, in the order of their figures.
enum : std::size_t { kSource, kDirect, kUntimed, kDriver, kSides };

MomoSourceCommand command(std::int32_t id, momo_source::InstanceEvent event) {
  return momo_source::command::Instance{{subjects::JobCategory::SensorScan, id}, std::move(event)};
}

momo_source::Settings ping(bool simulate = false) {
  if (simulate) {
    return momo_source::testing::boxed(
        momo_source::testing::sensor_settings({{"sensorkind", "korva.good.ping"}, {"simulate", "1"}}));
  }
  return momo_source::testing::boxed(
      momo_source::testing::sensor_settings({{"sensorkind", "korva.good.ping"}}));
}

class Bench {
 public:
  Bench() : rt_(4) {
    korva::testing::install_test_module(dir_.path(), "good");
    library_ = dir_.path() / "orvendal" / "good" / "libgood.so";
    loaded_store_.emplace(store());
    module_.emplace(library_);
    call_count_ = module_->function<decltype(TestModule_CallCount)>("TestModule_CallCount");
  }

  momo::MomoStore store() {
    auto loaded = momo::load_modules(dir_.path() / "orvendal", momo::testing::kCallback);
    if (!loaded) throw std::runtime_error("loading the test module failed");
    return std::move(*loaded);
  }

  std::size_t module_calls() const { return korva::testing::LoadedTestModule(library_).calls().size(); }

  // The sides' chunks of rounds, alternating: in each repetition, `chunks` chunks of `rounds` rounds of one
  // scan of each of `instances` instances per side that runs, the order of the sides turning by one from
  // chunk to chunk, so that every side sees the machine as the others do. All sides run in one io_context
  // from one coroutine: the momo source task, set up once, sleeps while the direct sides run.
  //
  // Through the momo source, after its scans a round sends a sentinel: a simulated creation of one more
  // job, which calls no module, or in the next round the destruction of that failed instance, which calls
  // none either. The round has settled when the instance count shows the sentinel handled and no operation
  // runs: commands are handled in order, so every scan before it has completed. (Toggling one sentinel
  // keeps the instances map at its size instead of growing it by one per round.) The driver side sends the
  // sentinel alone: the driver's own share of a round (its sends, the sentinel and the waits on the
  // metrics), measured on its own.
  //
  // Directly, the same module calls on the same pool, submitted straight, each awaited under the same
  // time-out as its own race of the join handle against a timer for its deadline (a call past it would be
  // abandoned). Untimed, each is only joined: the earlier peer, which does less than the job (a call that
  // never returns would hang it), kept for comparison.
  //
  // Returns each side's samples, repetition by repetition, chunk by chunk.
  std::array<std::vector<std::vector<Sample>>, kSides> alternate(std::size_t instances, std::size_t rounds,
                                                                 std::size_t chunks, int repetitions,
                                                                 const std::array<bool, kSides>& runs) {
    std::array<std::vector<std::vector<Sample>>, kSides> samples;
    for (auto& side : samples) side.resize(static_cast<std::size_t>(repetitions));
    momo::MomoStore direct_store = store();
    const momo::MonitoringModule module = direct_store.modules.at(0);
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto source = momo_source::MomoSource::create(store(), kTimeout, rt_);
      auto metrics = source.subscribe_zombies();
      auto [tx, rx] = runtime::make_channel<MomoSourceCommand>(instances + 2);
      auto task =
          runtime::spawn(rt_.executor(), momo_source::run_momo_source(std::move(source), std::move(rx)));
      const std::size_t calls_before = module_calls();
      std::size_t source_scans = 0;
      std::size_t stored = instances;
      const auto sentinel = static_cast<std::int32_t>(instances);
      // Awaited straight from the round's loop, without a coroutine of its own around the wait.
      auto settled = [&](const momo_source::metrics::Metrics& m) {
        return m.instance_count == stored && m.open_requests == 0 && m.channel_load == 0;
      };
      for (std::size_t i = 0; i < instances; ++i) {
        MomoSourceCommand create =
            command(static_cast<std::int32_t>(i), momo_source::instance_event::Create{ping()});
        (void)tx.try_send(std::move(create));
      }
      co_await metrics.wait_for(settled);

      // One chunk through the momo source, with or without the scans.
      auto through_source = [&](bool scan) -> asio::awaitable<Sample> {
        // Built before the clock starts; every other round creates the sentinel, the rounds between
        // destroy it.
        std::vector<MomoSourceCommand> sentinels;
        sentinels.reserve(rounds);
        for (std::size_t round = 0; round < rounds; ++round) {
          const bool create = (stored == instances) == (round % 2 == 0);
          sentinels.push_back(create ? command(sentinel, momo_source::instance_event::Create{ping(true)})
                                     : command(sentinel, momo_source::instance_event::Destroy{}));
        }
        const Stopwatch watch;
        CALLGRIND_ZERO_STATS;
        for (std::size_t round = 0; round < rounds; ++round) {
          for (std::size_t i = 0; scan && i < instances; ++i) {
            MomoSourceCommand scan_command =
                command(static_cast<std::int32_t>(i), momo_source::instance_event::Scan{});
            (void)tx.try_send(std::move(scan_command));
          }
          (void)tx.try_send(std::move(sentinels[round]));
          stored = stored == instances ? instances + 1 : instances;
          co_await metrics.wait_for(settled);
        }
        CALLGRIND_DUMP_STATS;
        const Sample sample = watch.elapsed();
        if (scan) source_scans += instances * rounds;
        co_return sample;
      };

      struct Call {
        runtime::JoinHandle<Result<void, momo::OperationFailure>> handle;
        runtime::TimePoint deadline;
      };
      std::vector<Call> calls;
      calls.reserve(instances);
      std::size_t timed_out = 0;
      // One chunk of direct calls, under the time-out or only joined.
      auto direct = [&](bool timed) -> asio::awaitable<Sample> {
        const Stopwatch watch;
        CALLGRIND_ZERO_STATS;
        for (std::size_t round = 0; round < rounds; ++round) {
          calls.clear();
          for (std::size_t i = 0; i < instances; ++i) {
            auto handle = rt_.blocking().submit([module, number = static_cast<std::int32_t>(i)] {
              return module.execute_sensor_scan(number);
            });
            calls.push_back({std::move(handle), runtime::steady_now() + kTimeout});
          }
          for (auto& call : calls) {
            if (!timed) {
              (void)co_await call.handle.join();
              continue;
            }
            auto end = co_await runtime::select(call.handle.on_finished(), runtime::at(call.deadline));
            if (end.index() == 1) ++timed_out;
          }
        }
        CALLGRIND_DUMP_STATS;
        co_return watch.elapsed();
      };

      for (std::size_t r = 0; r < static_cast<std::size_t>(repetitions); ++r) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
          for (std::size_t k = 0; k < kSides; ++k) {
            const std::size_t side = (chunk + k) % kSides;
            if (!runs[side]) continue;
            Sample sample;
            switch (side) {
              case kSource:
                sample = co_await through_source(true);
                break;
              case kDirect:
                sample = co_await direct(true);
                break;
              case kUntimed:
                sample = co_await direct(false);
                break;
              default:
                sample = co_await through_source(false);
                break;
            }
            samples[side][r].push_back(sample);
          }
        }
      }
      if (timed_out > 0) std::fprintf(stderr, "%zu direct calls timed out\n", timed_out);
      std::size_t want = calls_before + instances + source_scans;
      for (const std::size_t side : {kDirect, kUntimed}) {
        if (runs[side]) want += instances * rounds * chunks * static_cast<std::size_t>(repetitions);
      }
      if (module_calls() != want) {
        std::fprintf(stderr, "the module saw %zu calls, not %zu\n", module_calls() - calls_before,
                     want - calls_before);
      }
      { auto closed = std::move(tx); }
      auto back = co_await task.join();
      co_await back->shutdown();
    }());
    return samples;
  }

  // Heap bytes per instance the momo source keeps for instances that hold no settings.
  double bytes_per_instance(std::size_t instances) {
    auto source = momo_source::MomoSource::create(store(), kTimeout, rt_);
    const std::size_t before = mallinfo2().uordblks;
    std::vector<momo_source::InstanceEvent> events;
    events.reserve(instances);
    for (std::size_t i = 0; i < instances; ++i)
      events.emplace_back(momo_source::instance_event::Create{ping(true)});
    for (std::size_t i = 0; i < instances; ++i) {
      auto applied = source.on_event({subjects::JobCategory::SensorScan, static_cast<std::int32_t>(i)},
                                     std::move(events[i]));
      if (!applied) throw std::runtime_error("simulated creation failed");
    }
    events.clear();
    events.shrink_to_fit();
    const std::size_t after = mallinfo2().uordblks;
    if (source.instances().size() != instances) throw std::runtime_error("instances missing");
    // The events and their settings are gone again: what is left is the source's own.
    return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(instances);
  }

 private:
  korva::testing::TempDir dir_;
  std::filesystem::path library_;
  runtime::Runtime rt_;
  // Keeps the module loaded, so that its call counter can be read.
  std::optional<momo::MomoStore> loaded_store_;
  std::optional<korva::testing::LoadedTestModule> module_;
  decltype(&TestModule_CallCount) call_count_ = nullptr;
};

}  // namespace
}  // namespace korva

namespace {

// One side's figures over the repetitions of one size: each repetition's chunks summed, and each chunk on
// its own (per scan, microseconds), for the differences chunk by chunk.
struct Side {
  Side(const char* n, bool r) : name(n), runs(r) {}
  const char* name;
  bool runs;
  std::vector<double> rate, cpu, pool_cpu;
  std::vector<double> chunk_wall, chunk_cpu;

  void add(const std::vector<std::vector<korva::Sample>>& repetitions, double scans_per_chunk) {
    for (const auto& chunks : repetitions) {
      if (chunks.empty()) continue;
      korva::Sample sum;
      for (const auto& chunk : chunks) {
        sum.wall += chunk.wall;
        sum.cpu += chunk.cpu;
        sum.pool_cpu += chunk.pool_cpu;
        chunk_wall.push_back(chunk.wall / scans_per_chunk * 1e6);
        chunk_cpu.push_back(chunk.cpu / scans_per_chunk * 1e6);
      }
      const double scans = scans_per_chunk * static_cast<double>(chunks.size());
      rate.push_back(scans / sum.wall);
      cpu.push_back(sum.cpu / scans * 1e6);
      pool_cpu.push_back(sum.pool_cpu / scans * 1e6);
    }
  }
  double median_us() const { return 1e6 / korva::figures(rate).median; }
  double median_cpu() const { return korva::figures(cpu).median; }
  void print() const {
    if (!runs) return;
    const auto r = korva::figures(rate), c = korva::figures(cpu), p = korva::figures(pool_cpu);
    std::printf(
        "  %-26s scans/s %9.0f / %9.0f / %9.0f   CPU us/scan %7.2f / %7.2f / %7.2f"
        "   of it pool threads %7.2f / %7.2f / %7.2f\n",
        name, r.min, r.median, r.max, c.min, c.median, c.max, p.min, p.median, p.max);
  }
};

// This side's time per scan minus the other's, chunk by chunk (the two ran next to each other).
void print_paired(const char* what, const Side& ours, const Side& theirs) {
  std::vector<double> wall, cpu;
  for (std::size_t i = 0; i < ours.chunk_wall.size() && i < theirs.chunk_wall.size(); ++i) {
    wall.push_back(ours.chunk_wall[i] - theirs.chunk_wall[i]);
    cpu.push_back(ours.chunk_cpu[i] - theirs.chunk_cpu[i]);
  }
  if (wall.empty()) return;
  const auto w = korva::figures(wall), c = korva::figures(cpu);
  std::printf("  %s, chunk by chunk (%zu chunks): wall %.2f / %.2f / %.2f us, CPU %.2f / %.2f / %.2f us\n",
              what, wall.size(), w.min, w.median, w.max, c.min, c.median, c.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1, 1000, 100000};
  const char* chosen = std::getenv("KORVA_BENCH_SIDE");
  auto runs = [&](const char* side) { return chosen == nullptr || std::string(chosen) == side; };
  korva::Bench bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("min / median / max of %d repetitions, the sides alternating chunk by chunk\n", repetitions);
  for (const std::size_t instances : sizes) {
    // Rounds per repetition: 20 000 for one instance, in 20 chunks of 1 000; 20 for 1 000 instances, a chunk
    // each; one for 100 000. A side run alone (for a profiler) takes its repetition in one chunk.
    const std::size_t total = instances == 1 ? 20000 : instances == 1000 ? 20 : 1;
    const std::size_t chunks = chosen != nullptr ? 1 : instances == 1 ? 20 : total;
    const std::size_t rounds = total / chunks;
    const double scans = static_cast<double>(instances * rounds);
    Side source{"momo source", runs("source")};
    Side direct{"direct pool", runs("direct")};
    Side untimed{"direct pool, no time-out", runs("untimed")};
    // For one instance only, where the driver's round is not spread over many scans.
    Side driver{"driver alone, per round", runs("driver") && instances == 1};
    const auto samples = bench.alternate(instances, rounds, chunks, repetitions,
                                         {source.runs, direct.runs, untimed.runs, driver.runs});
    source.add(samples[korva::kSource], scans);
    direct.add(samples[korva::kDirect], scans);
    untimed.add(samples[korva::kUntimed], scans);
    driver.add(samples[korva::kDriver], static_cast<double>(rounds));
    std::printf("%zu instances x %zu rounds, in chunks of %zu rounds\n", instances, total, rounds);
    source.print();
    direct.print();
    untimed.print();
    driver.print();
    if (source.runs && direct.runs) {
      std::printf("  overhead per scan (medians): %.2f us wall, %.2f us CPU\n",
                  source.median_us() - direct.median_us(), source.median_cpu() - direct.median_cpu());
      print_paired("beside it", source, direct);
    }
    if (source.runs && untimed.runs) {
      std::printf("  beside the peer without time-out (medians): %.2f us wall, %.2f us CPU\n",
                  source.median_us() - untimed.median_us(), source.median_cpu() - untimed.median_cpu());
      print_paired("beside it", source, untimed);
    }
    if (source.runs && untimed.runs && driver.runs) {
      // The driver's round spread over the round's scans, as in the source's figures.
      const double per_scan = static_cast<double>(rounds) / scans;
      std::printf("  of it the driver's own: %.2f us wall, %.2f us CPU\n", driver.median_us() * per_scan,
                  driver.median_cpu() * per_scan);
    }
  }
  std::vector<double> bytes;
  for (int r = 0; r < repetitions; ++r) bytes.push_back(bench.bytes_per_instance(100000));
  const auto b = korva::figures(bytes);
  std::printf("own state per instance (100000 instances, no settings): %.0f / %.0f / %.0f bytes\n", b.min,
              b.median, b.max);
  return 0;
}
