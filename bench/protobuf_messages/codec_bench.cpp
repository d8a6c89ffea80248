// Encode of a sensor result with 10 channels and of a packed batch of 1000 elements, each beside plain
// libprotobuf serialization of the same message in the same run (the decoders have decode_bench.cpp).
// Throughput is in elements per second (one result, or one batch entry); the table at the end gives our rate
// over libprotobuf's.
//
// The packed batch encode has four peers, what a user of libprotobuf would write for the same bytes, each
// returning a new buffer as ours does: a PackedBatch rebuilt from the elements each time; one PackedBatch
// kept and reused (Clear() and refill: its entries and strings keep their memory); a PackedBatch built once
// and only serialized (the least libprotobuf's serializer can do); CodedOutputStream writing the same bytes
// into a string sized beforehand (the least any writer can do).
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: min, median and max are
// reported and the ratios use the medians.

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "protobuf_messages/encode.h"
#include "sample_messages.h"

namespace korva::protobuf_messages {
namespace {

using bench::sensor_result_payload;

constexpr int kBatch = 1000;

std::vector<PackedElement> batch_elements() {
  const Bytes payload = encode_job_data(sensor_result_payload());
  std::vector<PackedElement> elements;
  for (int i = 0; i < kBatch; ++i) elements.push_back({i + 1, payload});
  return elements;
}

void fill(::zephon::PackedBatch& batch, const std::vector<PackedElement>& elements) {
  for (const PackedElement& e : elements) {
    auto* entry = batch.add_entries();
    entry->set_job_id(e.job_id);
    entry->set_payload(e.payload.data(), e.payload.size());
  }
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

// The publisher's path: queued elements straight into one buffer.
void PackedBatchEncode_korva(benchmark::State& state) {
  const auto elements = batch_elements();
  for (auto _ : state) benchmark::DoNotOptimize(encode_packed_batch(elements));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// libprotobuf needs the elements copied into a PackedBatch message first; both steps are timed.
void PackedBatchEncode_libprotobuf(benchmark::State& state) {
  const auto elements = batch_elements();
  for (auto _ : state) {
    ::zephon::PackedBatch batch;
    fill(batch, elements);
    benchmark::DoNotOptimize(batch.SerializeAsString());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void PackedBatchEncode_libprotobuf_reused(benchmark::State& state) {
  const auto elements = batch_elements();
  ::zephon::PackedBatch batch;
  for (auto _ : state) {
    batch.Clear();
    fill(batch, elements);
    benchmark::DoNotOptimize(batch.SerializeAsString());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void PackedBatchEncode_libprotobuf_built_once(benchmark::State& state) {
  const auto elements = batch_elements();
  ::zephon::PackedBatch batch;
  fill(batch, elements);
  for (auto _ : state) benchmark::DoNotOptimize(batch.SerializeAsString());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

using google::protobuf::io::CodedOutputStream;

std::size_t coded_entry_len(const PackedElement& e) {
  std::size_t len = 0;
  if (e.job_id != 0) len += 1 + CodedOutputStream::VarintSize32SignExtended(e.job_id);
  if (!e.payload.empty()) len += 1 + CodedOutputStream::VarintSize64(e.payload.size()) + e.payload.size();
  return len;
}

void PackedBatchEncode_libprotobuf_coded_stream(benchmark::State& state) {
  const auto elements = batch_elements();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const PackedElement& e : elements) {
      const std::size_t len = coded_entry_len(e);
      total += 1 + CodedOutputStream::VarintSize64(len) + len;
    }
    std::string out;
    out.resize(total);
    {
      google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(total));
      CodedOutputStream coded(&array);
      for (const PackedElement& e : elements) {
        coded.WriteTag(0x0A);
        coded.WriteVarint64(coded_entry_len(e));
        if (e.job_id != 0) {
          coded.WriteTag(0x08);
          coded.WriteVarint32SignExtended(e.job_id);
        }
        if (!e.payload.empty()) {
          coded.WriteTag(0x12);
          coded.WriteVarint64(e.payload.size());
          coded.WriteRaw(e.payload.data(), static_cast<int>(e.payload.size()));
        }
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

#define KORVA_CODEC_BENCH(fn) \
  BENCHMARK(fn)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum)

KORVA_CODEC_BENCH(SensorResultEncode_korva);
KORVA_CODEC_BENCH(SensorResultEncode_libprotobuf);
KORVA_CODEC_BENCH(PackedBatchEncode_korva);
KORVA_CODEC_BENCH(PackedBatchEncode_libprotobuf);
KORVA_CODEC_BENCH(PackedBatchEncode_libprotobuf_reused);
KORVA_CODEC_BENCH(PackedBatchEncode_libprotobuf_built_once);
KORVA_CODEC_BENCH(PackedBatchEncode_libprotobuf_coded_stream);

// Prints the usual table, then our rate over libprotobuf's for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      // With repetitions the median row carries the rate to compare; without, the single run does.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      rates_[run.run_name.function_name] = it->second.value;
    }
  }

  // Our rate over each peer's: every benchmark named like ours with "_libprotobuf" in place of "_korva".
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %16s %16s %8s\n", "elements/s", "korva", "peer", "ratio");
    for (const auto& [name, rate] : rates_) {
      const auto cut = name.find("_korva");
      if (cut == std::string::npos) continue;
      const std::string peer = name.substr(0, cut) + "_libprotobuf";
      for (auto other = rates_.lower_bound(peer); other != rates_.end() && other->first.starts_with(peer);
           ++other) {
        std::printf("%-44s %16.0f %16.0f %8.2f\n", other->first.c_str(), rate, other->second,
                    rate / other->second);
      }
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
