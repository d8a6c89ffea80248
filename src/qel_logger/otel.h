#pragma once

// OpenTelemetry span export: closed spans become OTLP spans, queued and sent in batches from the thread
// "OpenTelemetry.Traces.BatchProcessor" as protobuf bodies over HTTP. The exporter, batching, sampling,
// span limits and resource follow the standard OTEL_* environment variables.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "qel_logger/subscriber.h"
#include "qel_logger/text_output.h"

namespace korva::qel_logger {

namespace otlp = ::opentelemetry::proto;

inline constexpr const char* kScopeName = "qel-logger";
inline constexpr const char* kScopeVersion = "0.16.1";

struct OtlpExporterConfig {
  std::string endpoint = "http://localhost:4318/v1/traces";
  std::multimap<std::string, std::string> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
};

// From OTEL_EXPORTER_OTLP_[TRACES_]{ENDPOINT,HEADERS,TIMEOUT,COMPRESSION}; the signal-specific variable
// wins, and a general endpoint gets "/v1/traces" appended.
Result<OtlpExporterConfig, std::string> exporter_config_from_env(const EnvLookup& env);

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Result<void, std::string> export_spans(
      const otlp::collector::trace::v1::ExportTraceServiceRequest& request,
      std::chrono::milliseconds timeout) = 0;
  // Makes the export in progress (if any) and every later one fail at once; callable from any thread.
  virtual void cancel() {}
};

// POSTs the request to the endpoint with cpp-httplib.
class OtlpHttpExporter : public SpanExporter {
 public:
  static Result<std::unique_ptr<OtlpHttpExporter>, std::string> create(OtlpExporterConfig config);
  Result<void, std::string> export_spans(const otlp::collector::trace::v1::ExportTraceServiceRequest& request,
                                         std::chrono::milliseconds timeout) override;
  void cancel() override;

 private:
  OtlpExporterConfig config_;
  std::string scheme_host_port_;
  std::string path_;
  std::mutex active_mutex_;
  bool cancelled_ = false;
  // The client of the export in progress, so that cancel() can shut its connection.
  void* active_client_ = nullptr;
};

struct BatchConfig {
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};
  // The whole shutdown, final exports included, ends within this time; a collector that accepts and never
  // answers must not hold the process's exit for an export time-out per batch.
  std::chrono::milliseconds shutdown_timeout{5000};
};
// From OTEL_BSP_*. Exports run one at a time on the batch thread, so OTEL_BSP_MAX_CONCURRENT_EXPORTS
// (whose default is one) is not consulted.
BatchConfig batch_config_from_env(const EnvLookup& env);

struct SpanLimits {
  std::size_t attributes = 128;
  std::size_t events = 128;
  std::size_t links = 128;
};
SpanLimits span_limits_from_env(const EnvLookup& env);

enum class SamplerKind { AlwaysOn, AlwaysOff, TraceIdRatio };
struct Sampler {
  SamplerKind root = SamplerKind::AlwaysOn;
  double ratio = 1.0;
  // Spans with a remote parent follow the parent's sampled flag.
  bool parent_based = true;
};
Sampler sampler_from_env(const EnvLookup& env);

// service.name from OTEL_SERVICE_NAME, else OTEL_RESOURCE_ATTRIBUTES, else "unknown_service".
otlp::resource::v1::Resource resource_from_env(const EnvLookup& env);

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                     otlp::resource::v1::Resource resource);
  ~BatchSpanProcessor();

  // Queues a finished span; dropped when the queue is full or the processor has shut down.
  void on_end(otlp::trace::v1::Span span);
  // Exports everything queued, then stops the thread, all within `shutdown_timeout`: what is still queued
  // at the deadline is dropped and an export still running is cancelled. The error of a failed final
  // export or of the deadline, if any.
  Result<void, std::string> shutdown();

 private:
  void run();
  Result<void, std::string> export_batch(std::vector<otlp::trace::v1::Span> batch,
                                         std::chrono::milliseconds timeout);

  std::unique_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  otlp::resource::v1::Resource resource_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<otlp::trace::v1::Span> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::string> last_error_;
  std::thread thread_;
};

class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchConfig batch,
                 otlp::resource::v1::Resource resource, Sampler sampler, SpanLimits limits);

  // Turns a closed span into an OTLP span and queues it, when sampled.
  void on_span_close(const SpanData& span);
  Result<void, std::string> shutdown();

 private:
  bool sampled(const SpanData& span) const;

  Sampler sampler_;
  SpanLimits limits_;
  BatchSpanProcessor processor_;
};

// The bridge from spans to OpenTelemetry: no level filter of its own; keeps the events inside spans.
class OtelOutput : public Output {
 public:
  OtelOutput(std::shared_ptr<TracerProvider> provider, SpanLimits limits)
      : provider_(std::move(provider)), limits_(limits) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void on_event(const Event& event) override;
  void on_span_close(const SpanData& span) override { provider_->on_span_close(span); }

 private:
  std::shared_ptr<TracerProvider> provider_;
  SpanLimits limits_;
};

struct OtelLayer {
  std::shared_ptr<OtelOutput> output;
  std::shared_ptr<TracerProvider> provider;
};

// Builds exporter, provider and output from the environment, or the error of building the exporter.
Result<OtelLayer, std::string> otel_tracer(const EnvLookup& env);

// Nothing unless `enabled`; refuses an OTEL_EXPORTER_OTLP_PROTOCOL other than "http" and reports a failed
// exporter on `stderr_fd`.
std::optional<OtelLayer> otel_layer(bool enabled, const EnvLookup& env, int stderr_fd = 2);

// Exports what is queued and stops the batch thread; a failure goes to `stderr_fd`.
void shutdown_tracer_provider(TracerProvider& provider, int stderr_fd = 2);

}  // namespace korva::qel_logger
