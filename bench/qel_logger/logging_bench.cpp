// The cost of a disabled event, and enabled events formatted into a null output beside spdlog formatting
// the same line into a null sink, with the ratio of the two.

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "qel_logger/filter.h"
#include "qel_logger/span.h"
#include "qel_logger/subscriber.h"
#include "qel_logger/text_output.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts heap allocations so that the benchmarks can report allocations per event.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korva::qel_logger {
namespace {

// Takes each finished line and throws it away.
class NullWriter : public LineWriter {
 public:
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Formats each message with the sink's pattern, then throws it away (spdlog's own null sink skips the
// pattern, which would not be the same work).
class FormattingNullSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    benchmark::DoNotOptimize(formatted.data());
  }
  void flush_() override {}
};

void install_text_output(LevelFilter level) {
  auto sub = std::make_shared<Subscriber>();
  sub->filter = Filter::default_filter();
  sub->outputs.push_back(
      std::make_shared<TextOutput>(level, TextFormat{true, true, false, {}}, std::make_shared<NullWriter>()));
  install(std::move(sub));
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                          static_cast<double>(state.iterations()));
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// With --benchmark_repetitions, min and max beside mean and median.
#define KORVA_LOG_BENCH(fn) \
  BENCHMARK(fn)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum)

void BM_DisabledEvent(benchmark::State& state) {
  install_text_output(LevelFilter::Info);
  const std::uint64_t before = g_allocations.load();
  std::int64_t i = 0;
  for (auto _ : state) {
    KORVA_DEBUG("momo_source::effect", "Applied event", {"job_id", i}, {"state", "Running"});
    ++i;
  }
  report_allocations(state, before);
  uninstall();
}
KORVA_LOG_BENCH(BM_DisabledEvent);

void BM_EnabledEventNullOutput(benchmark::State& state) {
  install_text_output(LevelFilter::Info);
  const std::uint64_t before = g_allocations.load();
  std::int64_t i = 0;
  for (auto _ : state) {
    KORVA_INFO("momo_source::effect", "Applied event", {"job_id", i}, {"state", "Running"});
    ++i;
  }
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
  uninstall();
}
KORVA_LOG_BENCH(BM_EnabledEventNullOutput);

void BM_EnabledEventInSpanNullOutput(benchmark::State& state) {
  install_text_output(LevelFilter::Trace);
  {
    auto span = KORVA_TRACE_SPAN("momo_source", "process_effect", {"job_id", 7});
    auto entered = span.enter();
    const std::uint64_t before = g_allocations.load();
    std::int64_t i = 0;
    for (auto _ : state) {
      KORVA_INFO("momo_source::effect", "Applied event", {"job_id", i}, {"state", "Running"});
      ++i;
    }
    report_allocations(state, before);
  }
  state.SetItemsProcessed(state.iterations());
  uninstall();
}
KORVA_LOG_BENCH(BM_EnabledEventInSpanNullOutput);

void BM_SpdlogNullSink(benchmark::State& state) {
  auto sink = std::make_shared<FormattingNullSink>();
  spdlog::logger logger("momo_source::effect", sink);
  // The same line: RFC 3339 time with microseconds, level padded to five, thread id, target, message, fields.
  logger.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5!l ThreadId(%t) %n: %v", spdlog::pattern_time_type::utc);
  logger.set_level(spdlog::level::info);
  const std::uint64_t before = g_allocations.load();
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info("Applied event job_id={} state={}", i, "Running");
    ++i;
  }
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
KORVA_LOG_BENCH(BM_SpdlogNullSink);

void BM_SpdlogDisabled(benchmark::State& state) {
  spdlog::logger logger("momo_source::effect", std::make_shared<FormattingNullSink>());
  logger.set_level(spdlog::level::info);
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.debug("Applied event job_id={} state={}", i, "Running");
    ++i;
  }
}
KORVA_LOG_BENCH(BM_SpdlogDisabled);

// Keeps the time per iteration of every run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median row carries the time to compare; without, the single run does.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    auto ours = times_.find("BM_EnabledEventNullOutput");
    auto theirs = times_.find("BM_SpdlogNullSink");
    if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) return;
    std::printf("\nenabled event, qel_logger / spdlog time per event: %.2f (goal: at most 1.0)\n",
                ours->second / theirs->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace korva::qel_logger

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korva::qel_logger::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
