// Encode and decode of a sensor result with 10 channels and of a packed batch of 1000 elements, each beside
// plain libprotobuf serialization of the same message in the same run. Throughput is in elements per second
// (one result, or one batch entry); the table at the end gives our rate over libprotobuf's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "protobuf_messages/decode.h"
#include "protobuf_messages/encode.h"

namespace korva::protobuf_messages {
namespace {

::zephon::JobDataMessage sensor_result_payload() {
  ::zephon::JobDataMessage message;
  message.set_time("2024-05-01T12:00:00.500+00:00");
  auto* result = message.mutable_sensor_result();
  result->set_response(1);
  result->set_sensor_id(4711);
  result->set_message("OK: all checks passed on #:host");
  result->set_timestamp(1714564800);
  for (int i = 0; i < 10; ++i) {
    auto* channel = result->add_channel();
    channel->set_id(i);
    if (i % 3 == 0) channel->set_integersigned(-1000 * i);
    if (i % 3 == 1) channel->set_integerunsigned(123456789ULL * i);
    if (i % 3 == 2) channel->set_floatingpoint(0.25 * i);
  }
  return message;
}

// The same result as a module hands it to the probe.
::momo::MomoMessage sensor_result_envelope() {
  ::momo::MomoMessage envelope;
  *envelope.mutable_sensorresult() = sensor_result_payload().sensor_result();
  return envelope;
}

constexpr int kBatch = 1000;

std::vector<PackedElement> batch_elements() {
  const Bytes payload = encode_job_data(sensor_result_payload());
  std::vector<PackedElement> elements;
  for (int i = 0; i < kBatch; ++i) elements.push_back({i + 1, payload});
  return elements;
}

::zephon::PackedBatch batch_message(const std::vector<PackedElement>& elements) {
  ::zephon::PackedBatch batch;
  for (const PackedElement& e : elements) {
    auto* entry = batch.add_entries();
    entry->set_job_id(e.job_id);
    entry->set_payload(std::string(e.payload.begin(), e.payload.end()));
  }
  return batch;
}

void SensorResultEncode_korva(benchmark::State& state) {
  const auto message = sensor_result_payload();
  for (auto _ : state) benchmark::DoNotOptimize(encode_job_data(message));
  state.SetItemsProcessed(state.iterations());
}

void SensorResultEncode_libprotobuf(benchmark::State& state) {
  const auto message = sensor_result_payload();
  for (auto _ : state) benchmark::DoNotOptimize(message.SerializeAsString());
  state.SetItemsProcessed(state.iterations());
}

void SensorResultDecode_korva(benchmark::State& state) {
  const std::string bytes = sensor_result_envelope().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(decode_momo_message(as_bytes(bytes)));
  state.SetItemsProcessed(state.iterations());
}

void SensorResultDecode_libprotobuf(benchmark::State& state) {
  const std::string bytes = sensor_result_envelope().SerializeAsString();
  for (auto _ : state) {
    ::momo::MomoMessage message;
    benchmark::DoNotOptimize(message.ParseFromString(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}

// The publisher's path: queued elements straight into one buffer.
void PackedBatchEncode_korva(benchmark::State& state) {
  const auto elements = batch_elements();
  for (auto _ : state) benchmark::DoNotOptimize(encode_packed_batch(elements));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// libprotobuf needs the elements copied into a PackedBatch message first; both steps are timed.
void PackedBatchEncode_libprotobuf(benchmark::State& state) {
  const auto elements = batch_elements();
  for (auto _ : state) benchmark::DoNotOptimize(batch_message(elements).SerializeAsString());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void PackedBatchDecode_korva(benchmark::State& state) {
  const Bytes bytes = encode_packed_batch(batch_elements());
  for (auto _ : state) {
    ::zephon::PackedBatch batch;
    benchmark::DoNotOptimize(decode_into(batch, bytes));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void PackedBatchDecode_libprotobuf(benchmark::State& state) {
  const Bytes bytes = encode_packed_batch(batch_elements());
  for (auto _ : state) {
    ::zephon::PackedBatch batch;
    benchmark::DoNotOptimize(batch.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(SensorResultEncode_korva);
BENCHMARK(SensorResultEncode_libprotobuf);
BENCHMARK(SensorResultDecode_korva);
BENCHMARK(SensorResultDecode_libprotobuf);
BENCHMARK(PackedBatchEncode_korva);
BENCHMARK(PackedBatchEncode_libprotobuf);
BENCHMARK(PackedBatchDecode_korva);
BENCHMARK(PackedBatchDecode_libprotobuf);

// Prints the usual table, then our rate over libprotobuf's for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-20s %16s %16s %8s\n", "elements/s", "korva", "libprotobuf", "ratio");
    for (const auto& [name, rate] : rates_) {
      const auto cut = name.find("_korva");
      if (cut == std::string::npos) continue;
      const std::string base = name.substr(0, cut);
      auto other = rates_.find(base + "_libprotobuf");
      if (other == rates_.end()) continue;
      std::printf("%-20s %16.0f %16.0f %8.2f\n", base.c_str(), rate, other->second, rate / other->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace korva::protobuf_messages

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korva::protobuf_messages::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
