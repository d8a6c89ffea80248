// Publish throughput of small messages through the supervised client beside raw nats.c, on the same
// nats-server in the same run; prints the ratio at the end.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvaprobe/nats/client.h"
#include "support/nats_server.h"

namespace {

using namespace korva::korvaprobe::nats;

korva::testing::NatsServer* g_server = nullptr;
const std::vector<std::uint8_t> kPayload(64, 'x');

void BM_RawNatsC(benchmark::State& state) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, g_server->url().c_str()) != NATS_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    natsConnection_Publish(nc, "bench.raw", kPayload.data(), static_cast<int>(kPayload.size()));
  }
  natsConnection_Flush(nc);
  state.SetItemsProcessed(state.iterations());
  natsConnection_Destroy(nc);
}

void BM_Supervised(benchmark::State& state) {
  config::Config settings;
  settings.url = *parse_nats_url(g_server->url());
  korva::runtime::BlockingPool pool;
  auto client = connect(
      settings, [](const NatsEvent&) {}, pool);
  if (!client) {
    state.SkipWithError("set-up failed");
    return;
  }
  while (client->connection_state() != ConnectionState::Connected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->publish("bench.supervised", kPayload));
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kRounds = 9;

// Raw and supervised runs alternate in rounds, so that a load change of the machine hits both; the ratio is
// taken per round and the median of the rounds is printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const bool raw = name.rfind("raw_nats_c", 0) == 0;
      (raw ? raw_ : ours_).push_back(run.counters.at("items_per_second"));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(raw_.size(), ours_.size()); ++i)
      ratios.push_back(ours_[i] / raw_[i]);
    if (ratios.empty()) return;
    std::printf("median throughput: raw nats.c %.2f M msg/s, supervised %.2f M msg/s\n", median(raw_) / 1e6,
                median(ours_) / 1e6);
    std::printf("median ratio supervised / raw over %zu rounds: %.1f %%\n", ratios.size(),
                100.0 * median(ratios));
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::vector<double> raw_;
  std::vector<double> ours_;
};

}  // namespace

int main(int argc, char** argv) {
  korva::testing::NatsServerOptions options;
  options.jetstream = false;
  korva::testing::NatsServer server(options);
  g_server = &server;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark(("raw_nats_c/" + std::to_string(round)).c_str(), BM_RawNatsC)->MinTime(0.5);
    benchmark::RegisterBenchmark(("supervised/" + std::to_string(round)).c_str(), BM_Supervised)
        ->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
