// Channel throughput: our channel beside Asio's concurrent_channel and a mutex-guarded std::deque, with one
// and four producers, all moving the same number of integers through a channel of the same capacity. The
// channels run on an io_context with one thread and with four; the deque's producers and consumer are plain
// threads. Batch receive is compared with batch receive: ours takes up to 1000 in one call, Asio's (which has
// no batch receive) takes one with async_receive and drains up to 999 more with try_receive, the deque's
// consumer takes up to 1000 under one lock. Each row runs three iterations; run it with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true for min / median / max. The ratios at
// the end compare medians: ours over Asio's in the same mode and thread count, and over the deque.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"

namespace {

constexpr std::int64_t kMessages = 1'000'000;
constexpr std::size_t kCapacity = 1024;
constexpr std::size_t kBatch = 1000;

// Runs the io_context on `threads` threads until it runs out of work.
void run_io(asio::io_context& io, int threads) {
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : others) t.join();
}

std::int64_t per_producer(int producers) { return kMessages / producers; }

// Receive calls of the consumer per 1000 messages (1 when every batch is full).
void report_receives(benchmark::State& state, std::int64_t receives, std::int64_t messages) {
  state.counters["receives_per_1k"] =
      benchmark::Counter(1000.0 * static_cast<double>(receives) / static_cast<double>(messages));
}

void BM_Korva(benchmark::State& state, bool batch) {
  const int io_threads = static_cast<int>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  std::int64_t receives = 0;
  for (auto _ : state) {
    asio::io_context io(io_threads);
    auto [tx, rx] = korva::runtime::make_channel<std::int64_t>(kCapacity);
    for (int p = 0; p < producers; ++p) {
      asio::co_spawn(
          io,
          [](korva::runtime::Sender<std::int64_t> tx, std::int64_t n) -> asio::awaitable<void> {
            for (std::int64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
          }(tx, per_producer(producers)),
          asio::detached);
    }
    { auto gone = std::move(tx); }
    std::int64_t sum = 0;
    asio::co_spawn(
        io,
        [](korva::runtime::Receiver<std::int64_t>& rx, std::int64_t& sum, std::int64_t& receives,
           bool batch) -> asio::awaitable<void> {
          std::vector<std::int64_t> got;
          if (batch) {
            while (co_await rx.recv_many(got, kBatch) > 0) {
              ++receives;
              for (auto v : got) sum += v;
              got.clear();
            }
          } else {
            while (auto v = co_await rx.recv()) {
              ++receives;
              sum += *v;
            }
          }
        }(rx, sum, receives, batch),
        asio::detached);
    run_io(io, io_threads);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer(producers) * producers);
  report_receives(state, receives, state.iterations() * per_producer(producers) * producers);
}

using AsioChannel = asio::experimental::concurrent_channel<void(std::error_code, std::int64_t)>;

void BM_Asio(benchmark::State& state, bool drain) {
  const int io_threads = static_cast<int>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  std::int64_t receives = 0;
  for (auto _ : state) {
    asio::io_context io(io_threads);
    AsioChannel ch(io, kCapacity);
    std::int64_t remaining = per_producer(producers) * producers;
    for (int p = 0; p < producers; ++p) {
      asio::co_spawn(
          io,
          [](AsioChannel& ch, std::int64_t n) -> asio::awaitable<void> {
            for (std::int64_t i = 0; i < n; ++i)
              co_await ch.async_send(std::error_code(), i, asio::use_awaitable);
          }(ch, per_producer(producers)),
          asio::detached);
    }
    std::int64_t sum = 0;
    asio::co_spawn(
        io,
        [](AsioChannel& ch, std::int64_t& sum, std::int64_t& receives, std::int64_t remaining,
           bool drain) -> asio::awaitable<void> {
          while (remaining > 0) {
            sum += co_await ch.async_receive(asio::use_awaitable);
            ++receives;
            --remaining;
            // Asio's channel has no batch receive; take what is ready without waiting, up to the batch size.
            for (std::size_t k = 1; drain && k < kBatch && remaining > 0; ++k) {
              bool got = ch.try_receive([&](std::error_code, std::int64_t v) {
                sum += v;
                --remaining;
              });
              if (!got) break;
            }
          }
        }(ch, sum, receives, remaining, drain),
        asio::detached);
    run_io(io, io_threads);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer(producers) * producers);
  report_receives(state, receives, state.iterations() * per_producer(producers) * producers);
}

// Bounded queue under one mutex, producers and the consumer on plain threads.
struct LockedQueue {
  std::mutex m;
  std::condition_variable not_full, not_empty;
  std::deque<std::int64_t> q;
  int producers_left = 0;
};

void BM_MutexDeque(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::int64_t receives = 0;
  for (auto _ : state) {
    LockedQueue lq;
    lq.producers_left = producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&lq, n = per_producer(producers)] {
        for (std::int64_t i = 0; i < n; ++i) {
          std::unique_lock lock(lq.m);
          lq.not_full.wait(lock, [&] { return lq.q.size() < kCapacity; });
          const bool was_empty = lq.q.empty();
          lq.q.push_back(i);
          lock.unlock();
          if (was_empty) lq.not_empty.notify_one();
        }
        std::lock_guard lock(lq.m);
        if (--lq.producers_left == 0) lq.not_empty.notify_one();
      });
    }
    std::int64_t sum = 0;
    std::vector<std::int64_t> got;
    for (;; ++receives) {
      std::unique_lock lock(lq.m);
      lq.not_empty.wait(lock, [&] { return !lq.q.empty() || lq.producers_left == 0; });
      if (lq.q.empty()) break;
      const std::size_t n = std::min(kBatch, lq.q.size());
      got.assign(lq.q.begin(), lq.q.begin() + static_cast<std::ptrdiff_t>(n));
      lq.q.erase(lq.q.begin(), lq.q.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      lq.not_full.notify_all();
      for (auto v : got) sum += v;
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer(producers) * producers);
  report_receives(state, receives, state.iterations() * per_producer(producers) * producers);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void channel_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"io_threads", "producers"});
  for (int io_threads : {1, 4}) {
    for (int producers : {1, 4}) b->Args({io_threads, producers});
  }
  b->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);
}

BENCHMARK_CAPTURE(BM_Korva, batch1000, true)->Apply(channel_args);
BENCHMARK_CAPTURE(BM_Korva, single, false)->Apply(channel_args);
BENCHMARK_CAPTURE(BM_Asio, drain1000, true)->Apply(channel_args);
BENCHMARK_CAPTURE(BM_Asio, single, false)->Apply(channel_args);
BENCHMARK(BM_MutexDeque)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

// Console output plus the ratios of the median rates: ours over Asio's in the same mode, and over the deque.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name + "/" + r.run_name.args] = it->second.value;
    }
  }
  void print_ratios() const {
    std::printf(
        "\nMedian throughput, ours over Asio's channel in the same mode and over the mutex-guarded deque:\n");
    for (const char* io : {"io_threads:1", "io_threads:4"}) {
      for (const char* producers : {"producers:1", "producers:4"}) {
        const std::string args = std::string(io) + "/" + producers;
        const double deque = rate("BM_MutexDeque/" + std::string(producers));
        for (const auto& [ours, asio] : {std::pair{"BM_Korva/batch1000", "BM_Asio/drain1000"},
                                         std::pair{"BM_Korva/single", "BM_Asio/single"}}) {
          const double r = rate(std::string(ours) + "/" + args);
          const double a = rate(std::string(asio) + "/" + args);
          if (r <= 0 || a <= 0 || deque <= 0) continue;
          std::printf("  %-20s %-26s %7.2f M msg/s  x%5.2f of Asio  x%5.2f of the deque\n", ours,
                      args.c_str(), r / 1e6, r / a, r / deque);
        }
      }
    }
  }

 private:
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
