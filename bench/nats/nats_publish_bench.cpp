// Publish throughput of small messages through the supervised client beside raw nats.c, to the same subject
// on the same nats-server in the same run. Besides the throughput it reports the publishing thread's CPU time
// per message (the benchmark's CPU time is the thread's own), which the server's speed does not distort.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "integration/nats_client_support.h"
#include "korvaprobe/nats/client.h"
#include "support/nats_server.h"

namespace {

using namespace korva::korvaprobe::nats;

korva::testing::NatsServer* g_server = nullptr;
const std::vector<std::uint8_t> kPayload(64, 'x');
// Both sides publish to this subject, so that the server's work per message is the same for both.
constexpr const char* kSubject = "probe.bench.fastlane";

// One publish each, out of line, so that an instruction count of the two functions (count_instructions.sh)
// compares the same work.
[[gnu::noinline]] natsStatus publish_raw(natsConnection* nc) {
  return natsConnection_Publish(nc, kSubject, kPayload.data(), static_cast<int>(kPayload.size()));
}

[[gnu::noinline]] bool publish_supervised(Client& client, const std::string& subject) {
  return client.publish(subject, kPayload).ok();
}

void BM_RawNatsC(benchmark::State& state) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, g_server->url().c_str()) != NATS_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(publish_raw(nc));
  }
  natsConnection_Flush(nc);
  natsConnection_Destroy(nc);
}

void BM_Supervised(benchmark::State& state) {
  korva::testing::ClientRuntime runtime;
  auto setup = setup_nats(korva::testing::settings_for(g_server->url()), runtime.executor(), runtime.pool());
  if (!setup) {
    state.SkipWithError("set-up failed");
    return;
  }
  Client* client = &setup->client;
  // The probe's subjects are made once, as strings.
  const std::string subject = kSubject;
  while (client->connection_state() != ConnectionState::Connected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(publish_supervised(*client, subject));
  }
}

constexpr int kRounds = 9;

struct Summary {
  double min = 0;
  double median = 0;
  double max = 0;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Raw and supervised runs alternate in rounds, so that a load change of the machine hits both; the ratios
// are taken per round and printed as min / median / max over the rounds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool raw = run.benchmark_name().rfind("raw_nats_c", 0) == 0;
      Side& side = raw ? raw_ : ours_;
      // Google Benchmark's items_per_second divides by CPU time; the throughput is taken on the wall clock.
      side.rate.push_back(1e9 / run.GetAdjustedRealTime());
      side.cpu_ns.push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::size_t n = std::min(raw_.rate.size(), ours_.rate.size());
    if (n == 0) return;
    std::vector<double> rate_ratio;
    std::vector<double> cpu_ratio;
    for (std::size_t i = 0; i < n; ++i) {
      rate_ratio.push_back(ours_.rate[i] / raw_.rate[i]);
      cpu_ratio.push_back(raw_.cpu_ns[i] / ours_.cpu_ns[i]);
    }
    std::printf("over %zu rounds, min / median / max:\n", n);
    print("raw nats.c throughput (M msg/s)", summarise(raw_.rate), 1e-6);
    print("supervised throughput (M msg/s)", summarise(ours_.rate), 1e-6);
    print("throughput supervised / raw (%)", summarise(rate_ratio), 100);
    print("raw nats.c thread CPU (ns/msg)", summarise(raw_.cpu_ns), 1);
    print("supervised thread CPU (ns/msg)", summarise(ours_.cpu_ns), 1);
    print("CPU raw / supervised (%)", summarise(cpu_ratio), 100);
  }

 private:
  struct Side {
    std::vector<double> rate;
    std::vector<double> cpu_ns;
  };
  static void print(const char* what, Summary s, double scale) {
    std::printf("  %-34s %8.2f %8.2f %8.2f\n", what, s.min * scale, s.median * scale, s.max * scale);
  }
  Side raw_;
  Side ours_;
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
