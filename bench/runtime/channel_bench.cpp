// Channel throughput: our channel beside Asio's concurrent_channel and a mutex-guarded std::deque, with one
// and four producers, all moving the same number of integers through a channel of the same capacity. The
// consumer takes batches of up to 1000 where the channel allows it. Ratios are printed at the end.

#include <benchmark/benchmark.h>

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
constexpr int kIoThreads = 4;

// Runs the io_context on kIoThreads threads until it runs out of work.
void run_io(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}

std::int64_t per_producer(int producers) { return kMessages / producers; }

void BM_Korva(benchmark::State& state, bool batch) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(kIoThreads);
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
        [](korva::runtime::Receiver<std::int64_t>& rx, std::int64_t& sum,
           bool batch) -> asio::awaitable<void> {
          std::vector<std::int64_t> got;
          if (batch) {
            while (co_await rx.recv_many(got, kBatch) > 0) {
              for (auto v : got) sum += v;
              got.clear();
            }
          } else {
            while (auto v = co_await rx.recv()) sum += *v;
          }
        }(rx, sum, batch),
        asio::detached);
    run_io(io);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer(producers) * producers);
}

using AsioChannel = asio::experimental::concurrent_channel<void(std::error_code, std::int64_t)>;

void BM_Asio(benchmark::State& state, bool drain) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(kIoThreads);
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
        [](AsioChannel& ch, std::int64_t& sum, std::int64_t remaining, bool drain) -> asio::awaitable<void> {
          while (remaining > 0) {
            sum += co_await ch.async_receive(asio::use_awaitable);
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
        }(ch, sum, remaining, drain),
        asio::detached);
    run_io(io);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer(producers) * producers);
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
    for (;;) {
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
}

BENCHMARK_CAPTURE(BM_Korva, batch1000, true)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Korva, single, false)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Asio, drain1000, true)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Asio, single, false)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output plus a table of each variant's throughput relative to Asio's channel (per-element receive).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void print_ratios() const {
    std::printf("\nThroughput relative to asio::experimental::concurrent_channel (per-element receive):\n");
    for (const std::string producers : {"/1/", "/4/"}) {
      auto base = rates_.find("BM_Asio/single" + producers + "real_time");
      if (base == rates_.end()) continue;
      for (const auto& [name, rate] : rates_) {
        if (name.find(producers) == std::string::npos) continue;
        std::printf("  %-34s %8.2f M msg/s  x%.2f\n", name.c_str(), rate / 1e6, rate / base->second);
      }
    }
  }

 private:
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
