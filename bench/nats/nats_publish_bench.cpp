// Publish throughput of small messages through the supervised client beside raw nats.c, on the same
// nats-server in the same run; prints the ratio at the end.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvaprobe/nats.h"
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
  ConnectSettings settings;
  settings.url = g_server->url();
  korva::runtime::BlockingPool pool;
  auto client = connect(settings, [](const NatsEvent&) {}, pool);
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

BENCHMARK(BM_RawNatsC)->MinTime(2.0);
BENCHMARK(BM_Supervised)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) rates_[run.benchmark_name()] = run.counters.at("items_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double raw = rates_["BM_RawNatsC/min_time:2.000"];
    const double ours = rates_["BM_Supervised/min_time:2.000"];
    if (raw > 0) std::printf("supervised / raw nats.c publish throughput: %.1f %%\n", 100.0 * ours / raw);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  korva::testing::NatsServerOptions options;
  options.jetstream = false;
  korva::testing::NatsServer server(options);
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
