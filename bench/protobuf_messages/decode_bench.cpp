// Decode of the messages the probe receives most, each beside plain libprotobuf parsing of the same bytes
// into a new message (`ParseFromArray`, no check of its own): the least a decode into a libprotobuf message
// can cost. Both sides decode into a message made for the call, as the decoders do. The benchmarks run with
// repetitions in random interleaving, so that a change of the machine's load hits both sides of a pair; the
// table at the end gives each side's rate (min / median / max over the repetitions) and our rate over
// libprotobuf's, pairing the repetitions of one interleaving pass. Each side's decode is one out-of-line
// function (`decode_korva`, `decode_libprotobuf`), so count_decode_instructions.sh can count its
// instructions per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protobuf_messages/decode.h"
#include "sample_messages.h"

namespace korva::protobuf_messages {
namespace {

using bench::sensor_result_envelope;

// A module information of 8 sensors, one settings group of 12 items, 4 lookups and one language.
::momo::MomoMessage module_information() {
  ::momo::MomoMessage envelope;
  auto* info = envelope.mutable_moduleinformation();
  info->set_revision(7);
  info->mutable_meta_data()->set_vendor("Example Systems");
  info->mutable_meta_data()->set_name("example");
  info->mutable_meta_data()->set_version("1.2.3");
  for (int i = 0; i < 8; ++i) {
    const std::string name = "sensor_" + std::to_string(i);
    auto& sensor = (*info->mutable_sensors())[name];
    sensor.set_name(name);
    sensor.set_display("Sensor number " + std::to_string(i));
    sensor.set_description("Measures the thing number " + std::to_string(i) + " of the host");
    sensor.set_minimum_interval(60);
    sensor.add_family(1);
    sensor.add_family(4);
    sensor.mutable_settings()->add_sections("connection");
    sensor.add_tags("example");
  }
  auto& group = (*info->mutable_groups())["connection"];
  for (int i = 0; i < 12; ++i) {
    auto* setting = group.add_items()->mutable_setting();
    setting->set_name("setting_" + std::to_string(i));
    setting->set_display("Setting " + std::to_string(i));
    setting->set_help("What setting " + std::to_string(i) + " changes");
    if (i % 2 == 0) setting->mutable_text()->set_maxlength(255);
    if (i % 2 == 1) setting->mutable_integerunsigned()->set_maximum(65535);
  }
  for (int i = 0; i < 4; ++i) {
    auto& lookup = (*info->mutable_lookups())["lookup_" + std::to_string(i)];
    for (int v = 0; v < 4; ++v) {
      auto* value = lookup.add_lookup_values();
      value->set_value(v);
      value->set_display("state " + std::to_string(v));
    }
  }
  auto& language = (*info->mutable_text())["en"];
  for (int i = 0; i < 10; ++i) {
    (*language.mutable_translation())["text_" + std::to_string(i)].set_display("Text " + std::to_string(i));
  }
  return envelope;
}

// A create request of session protocol 5 with 12 settings, 2 passwords and 4 channel names.
::zephon::CreateJobRequestV5 create_job_request() {
  ::zephon::CreateJobRequestV5 request;
  auto* data = request.mutable_data();
  data->set_name("ping of the gateway");
  for (int i = 0; i < 12; ++i)
    (*data->mutable_settings())["key_" + std::to_string(i)] = "value " + std::to_string(i);
  (*data->mutable_passwords())["password"] = "secret";
  (*data->mutable_passwords())["token"] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) (*data->mutable_channels())[i] = "channel " + std::to_string(i);
  request.mutable_interval()->set_seconds(60);
  return request;
}

constexpr int kBatch = 1000;

// A packed batch of 1000 job data entries, each holding a sensor result of 10 channels.
::zephon::PackedBatch packed_batch() {
  const std::string bytes = bench::sensor_result_payload().SerializeAsString();
  ::zephon::PackedBatch batch;
  for (int i = 0; i < kBatch; ++i) {
    auto* entry = batch.add_entries();
    entry->set_job_id(i + 1);
    entry->set_payload(bytes);
  }
  return batch;
}

template <class M>
[[gnu::noinline]] bool decode_korva(const std::string& bytes) {
  M message;
  const bool ok = decode_into(message, as_bytes(bytes)).ok();
  benchmark::DoNotOptimize(message);
  return ok;
}

template <class M>
[[gnu::noinline]] bool decode_libprotobuf(const std::string& bytes) {
  M message;
  const bool ok = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  benchmark::DoNotOptimize(message);
  return ok;
}

// The module envelope goes through the decoder the module callback calls.
[[gnu::noinline]] bool decode_korva_momo_message(const std::string& bytes) {
  auto message = decode_momo_message(as_bytes(bytes));
  benchmark::DoNotOptimize(message);
  return message.ok();
}

template <bool (*decode)(const std::string&)>
void run(benchmark::State& state, const std::string& bytes, int elements) {
  if (!decode(bytes)) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(decode(bytes));
  state.SetItemsProcessed(state.iterations() * elements);
}

const std::string& sensor_result_bytes() {
  static const std::string bytes = sensor_result_envelope().SerializeAsString();
  return bytes;
}
const std::string& module_information_bytes() {
  static const std::string bytes = module_information().SerializeAsString();
  return bytes;
}
const std::string& create_job_request_bytes() {
  static const std::string bytes = create_job_request().SerializeAsString();
  return bytes;
}
const std::string& packed_batch_bytes() {
  static const std::string bytes = packed_batch().SerializeAsString();
  return bytes;
}

void SensorResult_korva(benchmark::State& s) { run<decode_korva_momo_message>(s, sensor_result_bytes(), 1); }
void SensorResult_libprotobuf(benchmark::State& s) {
  run<decode_libprotobuf<::momo::MomoMessage>>(s, sensor_result_bytes(), 1);
}
void ModuleInformation_korva(benchmark::State& s) {
  run<decode_korva_momo_message>(s, module_information_bytes(), 1);
}
void ModuleInformation_libprotobuf(benchmark::State& s) {
  run<decode_libprotobuf<::momo::MomoMessage>>(s, module_information_bytes(), 1);
}
void CreateJobRequestV5_korva(benchmark::State& s) {
  run<decode_korva<::zephon::CreateJobRequestV5>>(s, create_job_request_bytes(), 1);
}
void CreateJobRequestV5_libprotobuf(benchmark::State& s) {
  run<decode_libprotobuf<::zephon::CreateJobRequestV5>>(s, create_job_request_bytes(), 1);
}
void PackedBatch_korva(benchmark::State& s) {
  run<decode_korva<::zephon::PackedBatch>>(s, packed_batch_bytes(), kBatch);
}
void PackedBatch_libprotobuf(benchmark::State& s) {
  run<decode_libprotobuf<::zephon::PackedBatch>>(s, packed_batch_bytes(), kBatch);
}

BENCHMARK(SensorResult_korva);
BENCHMARK(SensorResult_libprotobuf);
BENCHMARK(ModuleInformation_korva);
BENCHMARK(ModuleInformation_libprotobuf);
BENCHMARK(CreateJobRequestV5_korva);
BENCHMARK(CreateJobRequestV5_libprotobuf);
BENCHMARK(PackedBatch_korva);
BENCHMARK(PackedBatch_libprotobuf);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints the usual table, then per pair the rates of both sides and our rate over libprotobuf's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name].push_back(it->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nelements/s, min / median / max over the repetitions\n");
    std::printf("%-20s %-32s %-32s %s\n", "message", "korva", "libprotobuf", "ratio");
    for (const auto& [name, ours] : rates_) {
      const auto cut = name.find("_korva");
      if (cut == std::string::npos) continue;
      const std::string base = name.substr(0, cut);
      auto other = rates_.find(base + "_libprotobuf");
      if (other == rates_.end()) continue;
      const std::vector<double>& theirs = other->second;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        ratios.push_back(ours[i] / theirs[i]);
      std::printf("%-20s %-32s %-32s %s\n", base.c_str(), spread(ours, 0).c_str(), spread(theirs, 0).c_str(),
                  spread(ratios, 3).c_str());
    }
  }

 private:
  static std::string spread(const std::vector<double>& v, int decimals) {
    if (v.empty()) return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, *std::min_element(v.begin(), v.end()),
                  decimals, median(v), decimals, *std::max_element(v.begin(), v.end()));
    return text;
  }

  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace
}  // namespace korva::protobuf_messages

int main(int argc, char** argv) {
  // Unless told otherwise: 7 repetitions, interleaved.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* a) { return std::string(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  // The first decode builds the decode rules once; that happens here, outside the counted functions.
  (void)korva::protobuf_messages::decode_momo_message({});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  korva::protobuf_messages::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
