// Scans per second through the momo source, with 1, 1 000 and 100 000 instances of the test module's ping
// sensor (whose scan records the call and returns at once), beside the strongest fair peer: the same module
// calls submitted straight to the same blocking pool and awaited, without commands, state machine or
// observed operations. Each round scans every instance once (for one instance, 20 000 times in a row) and
// waits until all its scans are done; for the momo source that wait is one more command per round. Every
// figure is taken at least 5 times, the two sides alternating, and printed as min / median / max: scans per
// second of wall time, and the CPU time of the whole process (all threads, user and system) per scan. The
// momo source's overhead per scan is the difference of the two medians, of wall time and of CPU time.
//
// Then the memory the momo source keeps per instance: the heap growth while 100 000 instances are stored
// in Failed(Simulation), which calls no module and keeps no settings, so the figure is the source's own
// state alone.
//
// Usage: bench_momo_source [repetitions [instances...]]   (by default 1, 1000 and 100000 instances)
// With KORVA_BENCH_SIDE=source or =direct only that side runs (for a profiler); its figures of the other side
// are zero.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "momo_source/momo_source.h"
#include "momo_source/settings_support.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using momo_source::MomoSourceCommand;

struct Figures {
  double min = 0, median = 0, max = 0;
};

// One timed repetition: wall seconds and the CPU seconds of the whole process (every thread, user and
// system), which the load of other processes on the machine disturbs far less.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Stopwatch {
 public:
  Sample elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), process_cpu_seconds() - cpu_};
  }

 private:
  Clock::time_point wall_ = Clock::now();
  double cpu_ = process_cpu_seconds();
};

Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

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

  // Seconds for `rounds` rounds of one scan of each of `instances` instances, through the momo source. A
  // round has settled when a sentinel sent after its scans is stored (a simulated creation, which calls no
  // module) and no operation runs: commands are handled in order, so every scan before it has completed.
  std::vector<Sample> through_source(std::size_t instances, std::size_t rounds, int repetitions) {
    std::vector<Sample> seconds;
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto source = momo_source::MomoSource::create(store(), 1200s, rt_);
      auto metrics = source.subscribe_zombies();
      auto [tx, rx] = runtime::make_channel<MomoSourceCommand>(instances + 2);
      auto task =
          runtime::spawn(rt_.executor(), momo_source::run_momo_source(std::move(source), std::move(rx)));
      const std::size_t calls_before = module_calls();
      std::size_t stored = instances;
      std::int32_t sentinel = static_cast<std::int32_t>(instances);
      auto settle = [&]() -> asio::awaitable<void> {
        co_await metrics.wait_for([&](const momo_source::metrics::Metrics& m) {
          return m.instance_count == stored && m.open_requests == 0 && m.channel_load == 0;
        });
      };
      for (std::size_t i = 0; i < instances; ++i) {
        MomoSourceCommand create =
            command(static_cast<std::int32_t>(i), momo_source::instance_event::Create{ping()});
        (void)tx.try_send(std::move(create));
      }
      co_await settle();
      for (int r = 0; r < repetitions; ++r) {
        std::vector<MomoSourceCommand> sentinels;
        for (std::size_t round = 0; round < rounds; ++round) {
          sentinels.push_back(command(sentinel++, momo_source::instance_event::Create{ping(true)}));
        }
        const Stopwatch watch;
        for (std::size_t round = 0; round < rounds; ++round) {
          for (std::size_t i = 0; i < instances; ++i) {
            MomoSourceCommand scan =
                command(static_cast<std::int32_t>(i), momo_source::instance_event::Scan{});
            (void)tx.try_send(std::move(scan));
          }
          (void)tx.try_send(std::move(sentinels[round]));
          ++stored;
          co_await settle();
        }
        seconds.push_back(watch.elapsed());
      }
      const std::size_t want = calls_before + instances + instances * rounds * repetitions;
      if (module_calls() != want) {
        std::fprintf(stderr, "the module saw %zu calls, not %zu\n", module_calls() - calls_before,
                     want - calls_before);
      }
      { auto closed = std::move(tx); }
      auto back = co_await task.join();
      co_await back->shutdown();
    }());
    return seconds;
  }

  // The same module calls on the same pool, submitted and awaited directly.
  std::vector<Sample> direct(std::size_t instances, std::size_t rounds, int repetitions) {
    std::vector<Sample> seconds;
    momo::MomoStore s = store();
    const momo::MonitoringModule module = s.modules.at(0);
    rt_.block_on([&]() -> asio::awaitable<void> {
      std::vector<runtime::JoinHandle<Result<void, momo::OperationFailure>>> handles;
      handles.reserve(instances);
      for (int r = 0; r < repetitions; ++r) {
        const Stopwatch watch;
        for (std::size_t round = 0; round < rounds; ++round) {
          handles.clear();
          for (std::size_t i = 0; i < instances; ++i) {
            handles.push_back(rt_.blocking().submit([module, number = static_cast<std::int32_t>(i)] {
              return module.execute_sensor_scan(number);
            }));
          }
          for (auto& handle : handles) (void)co_await handle.join();
        }
        seconds.push_back(watch.elapsed());
      }
    }());
    return seconds;
  }

  // Heap bytes per instance the momo source keeps for instances that hold no settings.
  double bytes_per_instance(std::size_t instances) {
    auto source = momo_source::MomoSource::create(store(), 1200s, rt_);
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

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1, 1000, 100000};
  const char* side = std::getenv("KORVA_BENCH_SIDE");
  const bool run_source = side == nullptr || std::string(side) != "direct";
  const bool run_direct = side == nullptr || std::string(side) != "source";
  korva::Bench bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("min / median / max of %d repetitions, the two sides alternating\n", repetitions);
  for (const std::size_t instances : sizes) {
    const std::size_t rounds = instances == 1 ? 20000 : instances == 1000 ? 20 : 1;
    const double scans = static_cast<double>(instances * rounds);
    std::vector<double> source_rate, direct_rate, source_cpu, direct_cpu;
    for (int r = 0; r < repetitions; ++r) {
      for (const auto& sample :
           run_source ? bench.through_source(instances, rounds, 1) : std::vector<korva::Sample>{{1, 0}}) {
        source_rate.push_back(scans / sample.wall);
        source_cpu.push_back(sample.cpu / scans * 1e6);
      }
      for (const auto& sample :
           run_direct ? bench.direct(instances, rounds, 1) : std::vector<korva::Sample>{{1, 0}}) {
        direct_rate.push_back(scans / sample.wall);
        direct_cpu.push_back(sample.cpu / scans * 1e6);
      }
    }
    const auto sr = korva::figures(source_rate), dr = korva::figures(direct_rate);
    const auto sc = korva::figures(source_cpu), dc = korva::figures(direct_cpu);
    std::printf("%zu instances x %zu rounds\n", instances, rounds);
    std::printf("  scans/s       momo source %9.0f / %9.0f / %9.0f   direct pool %9.0f / %9.0f / %9.0f\n",
                sr.min, sr.median, sr.max, dr.min, dr.median, dr.max);
    std::printf("  CPU us/scan   momo source %9.2f / %9.2f / %9.2f   direct pool %9.2f / %9.2f / %9.2f\n",
                sc.min, sc.median, sc.max, dc.min, dc.median, dc.max);
    std::printf("  overhead per scan (medians): %.2f us wall, %.2f us CPU\n",
                (1.0 / sr.median - 1.0 / dr.median) * 1e6, sc.median - dc.median);
  }
  std::vector<double> bytes;
  for (int r = 0; r < repetitions; ++r) bytes.push_back(bench.bytes_per_instance(100000));
  const auto b = korva::figures(bytes);
  std::printf("own state per instance (100000 instances, no settings): %.0f / %.0f / %.0f bytes\n", b.min,
              b.median, b.max);
  return 0;
}
