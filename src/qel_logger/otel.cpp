/*
 * Collects events on their spans, turns closed spans into OTLP messages and posts them in batches
 * over HTTP, all configured from environment variables. A closing span is checked against the
 * sampler, converted on the closing thread and put in a bounded queue; one batch thread takes
 * spans from there and runs the exporter without holding the queue's lock. Shutdown sets a
 * deadline, lets the batch thread flush, and cancels the exporter if the thread has not finished
 * in time. Setup errors leave the process without this output instead of stopping it.
 */
#include "qel_logger/otel.h"

#include <httplib.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "qel_logger/arg_parser.h"
#include "qel_logger/span.h"

namespace korva::qel_logger {
namespace {

namespace common = otlp::common::v1;
namespace trace = otlp::trace::v1;
namespace collector = otlp::collector::trace::v1;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A specific variable that is set wins even when its value is empty; the general one is asked only
// when the specific one is absent.
std::optional<std::string> first_of(const EnvLookup& env, const char* specific, const char* general) {
  if (auto v = env(specific)) return v;
  return env(general);
}

// The whole trimmed text must be a number: " 5000 " gives 5000, while "5s", an empty text or a
// value out of range for T gives nothing. Callers then keep their default. An unsigned T also
// refuses a minus sign.
template <class T>
std::optional<T> parse_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view s = trim(*text);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Decodes "%2C" to a comma. An incomplete or non-hexadecimal escape is copied as it stands, so
// "100%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
      if (ec == std::errc() && end == s.data() + i + 3) {
        out += static_cast<char>(value);
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded values; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Splitting comes before decoding, so an encoded separator stays inside its value:
    // "a=x%2Cy,b=2" gives a as "x,y" and b as "2". Only the first equals sign divides, so "k=a=b"
    // has the value "a=b".
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && !trim(item.substr(0, eq)).empty()) {
      pairs.emplace_back(percent_decode(trim(item.substr(0, eq))), percent_decode(trim(item.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pairs;
}

void set_value(common::AnyValue& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // OTLP integers are signed 64-bit. A larger unsigned value, from 9223372036854775808 up,
          // is sent as decimal text, since a cast would turn it negative.
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            out.set_int_value(static_cast<std::int64_t>(v));
          } else {
            out.set_string_value(std::to_string(v));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else {
          out.set_string_value(v);
        }
      },
      value);
}

// Works for spans and span events alike, as both carry attributes and a dropped count. Once the
// limit is reached, further attributes are only counted; a limit of 0 drops every one. Whatever is
// added first therefore has priority.
template <class Msg>
void add_attribute(Msg& msg, std::size_t limit, std::string_view key, const FieldValue& value) {
  if (static_cast<std::size_t>(msg.attributes_size()) >= limit) {
    msg.set_dropped_attributes_count(msg.dropped_attributes_count() + 1);
    return;
  }
  auto* kv = msg.add_attributes();
  kv->set_key(std::string(key));
  set_value(*kv->mutable_value(), value);
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void write_stderr(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

Result<std::string, std::string> gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of the
  // zlib ones, matching the "gzip" content encoding sent with the body.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(std::string("gzip initialisation failed"));
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  // The buffer is cut to the bytes really written afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err(std::string("gzip compression failed"));
  return out;
}

}  // namespace

Result<OtlpExporterConfig, std::string> exporter_config_from_env(const EnvLookup& env) {
  OtlpExporterConfig config;
  if (auto specific = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    config.endpoint = *specific;
  } else if (auto general = env("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string base = *general;
    while (!base.empty() && base.back() == '/') base.pop_back();
    config.endpoint = base + "/v1/traces";
  }
  // The order matters: the general headers are read first so that the traces-specific ones can
  // replace them. Names found in only one of the two variables are kept.
  for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    if (auto text = env(name)) {
      for (auto& [k, v] : parse_pairs(*text)) {
        config.headers.erase(k);  // the signal-specific value replaces the general one
        config.headers.emplace(std::move(k), std::move(v));
      }
    }
  }
  if (auto ms = parse_number<long>(
          first_of(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"))) {
    config.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto compression =
          first_of(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    if (*compression == "gzip") {
      config.gzip = true;
    } else if (*compression != "none" && !compression->empty()) {
      return Err("unsupported compression \"" + *compression + "\"");
    }
  }
  return config;
}

Result<std::unique_ptr<OtlpHttpExporter>, std::string> OtlpHttpExporter::create(OtlpExporterConfig config) {
  const std::string& url = config.endpoint;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Err("invalid endpoint \"" + url + "\"");
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return Err("unsupported endpoint scheme \"" + scheme + "\"");
  const auto path_start = url.find('/', scheme_end + 3);
  auto exporter = std::unique_ptr<OtlpHttpExporter>(new OtlpHttpExporter());
  exporter->scheme_host_port_ = url.substr(0, path_start);
  exporter->path_ = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (exporter->scheme_host_port_.size() <= scheme_end + 3) return Err("invalid endpoint \"" + url + "\"");
  // This move must come last, because url refers to the endpoint inside config.
  exporter->config_ = std::move(config);
  return exporter;
}

Result<void, std::string> OtlpHttpExporter::export_spans(const collector::ExportTraceServiceRequest& request,
                                                         std::chrono::milliseconds timeout) {
  std::string body;
  if (!request.SerializeToString(&body)) return Err(std::string("cannot encode the export request"));
  httplib::Headers headers(config_.headers.begin(), config_.headers.end());
  if (config_.gzip) {
    auto compressed = gzip(body);
    if (!compressed) return Err(compressed.error());
    body = std::move(*compressed);
    headers.emplace("Content-Encoding", "gzip");
  }
  httplib::Client client(scheme_host_port_);
  {
    // Checking for cancellation and publishing the client happen under one lock, so a cancel
    // either stops this export here or finds the client to stop.
    std::lock_guard lock(active_mutex_);
    if (cancelled_) return Err(std::string("export cancelled"));
    active_client_ = &client;
  }
  // Declared after the client and so destroyed before it, on every return path. The pointer is
  // cleared under the lock before the client goes away, so cancel cannot reach a destroyed one.
  struct Release {
    OtlpHttpExporter& self;
    ~Release() {
      std::lock_guard lock(self.active_mutex_);
      self.active_client_ = nullptr;
    }
  } release{*this};
  // The shorter of the caller's limit and the configured time-out applies. It is split into whole
  // seconds and the rest: 1500 ms becomes 1 s and 500000 µs. Connecting, reading and writing each
  // get this limit.
  const auto limit = std::min(timeout, config_.timeout);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit - secs);
  client.set_connection_timeout(secs.count(), micros.count());
  client.set_read_timeout(secs.count(), micros.count());
  client.set_write_timeout(secs.count(), micros.count());
  auto response = client.Post(path_, headers, body, "application/x-protobuf");
  if (!response)
    return Err("export to " + config_.endpoint + " failed: " + httplib::to_string(response.error()));
  if (response->status < 200 || response->status >= 300) {
    return Err("export to " + config_.endpoint + " failed with HTTP status " +
               std::to_string(response->status));
  }
  return {};
}

// The lock is held while stopping, which keeps the exporting thread from destroying the client
// meanwhile. The flag is not cleared again, so later exports are refused.
void OtlpHttpExporter::cancel() {
  std::lock_guard lock(active_mutex_);
  cancelled_ = true;
  if (active_client_ != nullptr) static_cast<httplib::Client*>(active_client_)->stop();
}

BatchConfig batch_config_from_env(const EnvLookup& env) {
  BatchConfig config;
  if (auto v = parse_number<long>(env("OTEL_BSP_SCHEDULE_DELAY")))
    config.schedule_delay = std::chrono::milliseconds(*v);
  // Zero is ignored here and for the batch size, since it would leave a queue that takes no spans
  // or batches that never empty it.
  if (auto v = parse_number<std::size_t>(env("OTEL_BSP_MAX_QUEUE_SIZE")); v && *v > 0)
    config.max_queue_size = *v;
  if (auto v = parse_number<std::size_t>(env("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")); v && *v > 0) {
    config.max_export_batch_size = *v;
  }
  if (auto v = parse_number<long>(env("OTEL_BSP_EXPORT_TIMEOUT")))
    config.export_timeout = std::chrono::milliseconds(*v);
  // A batch larger than the queue could never fill, and the batch thread would wake by its timer
  // alone. With a queue of 100 and the default batch of 512, the batch becomes 100.
  config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
  return config;
}

SpanLimits span_limits_from_env(const EnvLookup& env) {
  SpanLimits limits;
  if (auto v = parse_number<std::size_t>(env("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT"))) limits.attributes = *v;
  if (auto v = parse_number<std::size_t>(env("OTEL_SPAN_EVENT_COUNT_LIMIT"))) limits.events = *v;
  if (auto v = parse_number<std::size_t>(env("OTEL_SPAN_LINK_COUNT_LIMIT"))) limits.links = *v;
  return limits;
}

Sampler sampler_from_env(const EnvLookup& env) {
  Sampler sampler;
  const std::string name = env("OTEL_TRACES_SAMPLER").value_or("parentbased_always_on");
  // A missing, unreadable or out-of-range argument gives 1.0, which keeps every trace.
  const double ratio = [&] {
    auto arg = env("OTEL_TRACES_SAMPLER_ARG");
    if (!arg) return 1.0;
    char* end = nullptr;
    const double r = std::strtod(arg->c_str(), &end);
    return (end == arg->c_str() || r < 0.0 || r > 1.0) ? 1.0 : r;
  }();
  sampler.parent_based = name.starts_with("parentbased_");
  // The prefix "parentbased_" has 12 characters, so "parentbased_traceidratio" leaves
  // "traceidratio". A name that matches neither case below keeps the default root, always on.
  const std::string root = sampler.parent_based ? name.substr(12) : name;
  if (root == "always_off") {
    sampler.root = SamplerKind::AlwaysOff;
  } else if (root == "traceidratio") {
    sampler.root = SamplerKind::TraceIdRatio;
    sampler.ratio = ratio;
  }
  return sampler;
}

// The service name is written once and first, whatever the sources hold. Among several
// service.name pairs the last one counts, and a non-empty OTEL_SERVICE_NAME overrides them all.
otlp::resource::v1::Resource resource_from_env(const EnvLookup& env) {
  std::vector<std::pair<std::string, std::string>> attributes;
  if (auto text = env("OTEL_RESOURCE_ATTRIBUTES")) attributes = parse_pairs(*text);
  std::string service = "unknown_service";
  for (const auto& [k, v] : attributes) {
    if (k == "service.name") service = v;
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) service = *name;
  otlp::resource::v1::Resource resource;
  auto add = [&](const std::string& key, const std::string& value) {
    auto* kv = resource.add_attributes();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
  };
  add("service.name", service);
  for (const auto& [k, v] : attributes) {
    if (k != "service.name") add(k, v);
  }
  return resource;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                                       otlp::resource::v1::Resource resource)
    : exporter_(std::move(exporter)), config_(config), resource_(std::move(resource)) {
  // The thread starts in the constructor body, after every member it uses has been initialised.
  thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)shutdown(); }

// Never waits for an export, because the batch thread releases the lock while sending. The thread
// is woken only once a full batch is queued; smaller amounts wait for the schedule delay.
void BatchSpanProcessor::on_end(trace::Span span) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= config_.max_queue_size) return;
    queue_.push_back(std::move(span));
    if (queue_.size() < config_.max_export_batch_size) return;
  }
  wake_.notify_one();
}

void BatchSpanProcessor::run() {
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(),
                     std::string("OpenTelemetry.Traces.BatchProcessor").substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    // Returns on shutdown, on a full batch or after the delay, whichever comes first. With 1200
    // spans queued and a batch of 512, two batches go out back to back, since 688 are still enough
    // for a second, and the last 176 wait for the timer.
    wake_.wait_for(lock, config_.schedule_delay,
                   [&] { return stopping_ || queue_.size() >= config_.max_export_batch_size; });
    // The flag is copied because the lock is released during an export. A shutdown that begins
    // meanwhile is then handled from the top of the outer loop, with its deadline, and not halfway
    // through a normal round.
    const bool stopping = stopping_;
    while (!queue_.empty()) {
      auto timeout = config_.export_timeout;
      if (stopping) {
        // In the final flush each export gets at most the time left, so several batches together
        // share one deadline. Once it has passed, the rest of the queue is discarded and reported
        // by count.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
          last_error_ = "shutdown deadline passed, " + std::to_string(queue_.size()) + " spans not exported";
          queue_.clear();
          break;
        }
        timeout = std::min(timeout, left);
      }
      std::vector<trace::Span> batch;
      while (!queue_.empty() && batch.size() < config_.max_export_batch_size) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Closing spans can be queued during the network call, and shutdown can set its flags.
      lock.unlock();
      auto result = export_batch(std::move(batch), timeout);
      lock.lock();
      // A failed export while running is the processor's own affair; one in the final flush is reported.
      if (!result && stopping) last_error_ = result.error();
      if (!stopping) break;  // between schedules export one batch per wake-up
    }
    if (stopping) {
      // Set under the lock and announced afterwards, this ends the wait in shutdown.
      finished_ = true;
      lock.unlock();
      wake_.notify_all();
      return;
    }
  }
}

// Runs without the queue's lock; the resource and exporter pointer it uses do not change after
// construction. The resource is copied into each request, while the spans are moved.
Result<void, std::string> BatchSpanProcessor::export_batch(std::vector<trace::Span> batch,
                                                           std::chrono::milliseconds timeout) {
  collector::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  *resource_spans->mutable_resource() = resource_;
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name(kScopeName);
  scope_spans->mutable_scope()->set_version(kScopeVersion);
  for (auto& span : batch) *scope_spans->add_spans() = std::move(span);
  return exporter_->export_spans(request, timeout);
}

Result<void, std::string> BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // A later call, such as the destructor's after an explicit shutdown, returns success at once
    // and does not repeat the first call's error.
    if (stopped_) return {};
    stopping_ = true;
    stopped_ = true;
    deadline_ = std::chrono::steady_clock::now() + config_.shutdown_timeout;
  }
  wake_.notify_all();
  {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, deadline_, [&] { return finished_; })) {
      // An export begun before the shutdown (with the full export time-out) is still running.
      last_error_ = "shutdown deadline passed during an export";
      lock.unlock();
      // Cancelling is done without the queue's lock, which the batch thread needs again after its
      // export. The join below relies on that thread being able to finish.
      exporter_->cancel();
    }
  }
  if (thread_.joinable()) thread_.join();
  // The error is read only after the join, when the batch thread can no longer change it.
  std::lock_guard lock(mutex_);
  if (last_error_) return Err(*last_error_);
  return {};
}

TracerProvider::TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchConfig batch,
                               otlp::resource::v1::Resource resource, Sampler sampler, SpanLimits limits)
    : sampler_(sampler), limits_(limits), processor_(std::move(exporter), batch, std::move(resource)) {}

// Walks up to the outermost local span. If that one still names a parent id, the parent lives in
// another process, and its sampled flag, bit 0, decides under a parent-based sampler. Otherwise
// the root sampler decides.
bool TracerProvider::sampled(const SpanData& span) const {
  const SpanData* root = &span;
  while (root->parent) root = root->parent.get();
  const bool remote_parent = root->parent_span_id != SpanId{};
  if (sampler_.parent_based && remote_parent) return (span.context.flags & 0x01) != 0;
  switch (sampler_.root) {
    case SamplerKind::AlwaysOn:
      return true;
    case SamplerKind::AlwaysOff:
      return false;
    case SamplerKind::TraceIdRatio: {
      std::uint64_t low = 0;
      // Reads the last 8 bytes of the trace id as a big-endian number, so spans with the same
      // trace id get the same answer.
      for (int i = 8; i < 16; ++i) low = (low << 8) | span.context.trace_id[i];
      // The shift leaves 53 bits, which a double holds exactly. A ratio of 0.25 keeps values below
      // 2^51, a quarter of the range; 1.0 keeps all and 0 none.
      return static_cast<double>(low >> 11) < sampler_.ratio * static_cast<double>(1ULL << 53);
    }
  }
  return true;
}

void TracerProvider::on_span_close(const SpanData& span) {
  if (!sampled(span)) return;
  trace::Span out;
  out.set_trace_id(span.context.trace_id.data(), span.context.trace_id.size());
  out.set_span_id(span.context.span_id.data(), span.context.span_id.size());
  if (span.parent_span_id != SpanId{})
    out.set_parent_span_id(span.parent_span_id.data(), span.parent_span_id.size());
  out.set_trace_state(span.context.trace_state);
  out.set_name(std::string(span.name));
  out.set_kind(trace::Span::SPAN_KIND_INTERNAL);
  out.set_start_time_unix_nano(unix_nanos(span.start));
  out.set_end_time_unix_nano(unix_nanos(std::chrono::system_clock::now()));
  // The span's own fields come first, so when they use up the limit it is the code.* attributes
  // that are dropped and counted.
  for (const auto& f : span.fields) add_attribute(out, limits_.attributes, f.name, f.value);
  add_attribute(out, limits_.attributes, "code.namespace", std::string(span.target));
  add_attribute(out, limits_.attributes, "code.filepath", std::string(span.file ? span.file : ""));
  add_attribute(out, limits_.attributes, "code.lineno", std::int64_t{span.line});
  // Events are appended under this same mutex, so the list and its dropped count are read
  // consistently.
  std::lock_guard lock(span.events_mutex);
  out.set_dropped_events_count(static_cast<std::uint32_t>(span.dropped_events));
  for (const SpanEvent& e : span.events) {
    auto* event = out.add_events();
    event->set_time_unix_nano(unix_nanos(e.time));
    event->set_name(e.message);
    add_attribute(*event, limits_.attributes, "level", std::string(level_name(e.level)));
    add_attribute(*event, limits_.attributes, "target", e.target);
    for (const auto& f : e.fields) add_attribute(*event, limits_.attributes, f.name, f.value);
    // An error event marks the whole span as failed. With several, the message of the last one
    // remains.
    if (e.level == Level::Error) {
      out.mutable_status()->set_code(otlp::trace::v1::Status::STATUS_CODE_ERROR);
      out.mutable_status()->set_message(e.message);
    }
  }
  processor_.on_end(std::move(out));
}

Result<void, std::string> TracerProvider::shutdown() { return processor_.shutdown(); }

// Events outside a span are ignored. The copy is built before locking, which keeps the lock short,
// and owns its strings because it outlives the event until the span closes.
void OtelOutput::on_event(const Event& event) {
  if (event.scope == nullptr) return;
  SpanEvent recorded{event.level,
                     std::string(event.target),
                     std::string(event.message),
                     {},
                     std::chrono::system_clock::now()};
  for (const Field& f : event.fields) recorded.fields.push_back(OwnedField{std::string(f.name), f.value});
  std::lock_guard lock(event.scope->events_mutex);
  // The earliest events are kept; later ones only raise the count that on_span_close reports.
  if (event.scope->events.size() >= limits_.events) {
    ++event.scope->dropped_events;
    return;
  }
  event.scope->events.push_back(std::move(recorded));
}

// The exporter is created before the provider, whose construction starts the batch thread, so a
// bad configuration returns its error without a thread to stop. Output and provider get the same
// limits: one applies the event limit, the other the attribute limit.
Result<OtelLayer, std::string> otel_tracer(const EnvLookup& env) {
  auto config = exporter_config_from_env(env);
  if (!config) return Err(config.error());
  auto exporter = OtlpHttpExporter::create(std::move(*config));
  if (!exporter) return Err(exporter.error());
  const SpanLimits limits = span_limits_from_env(env);
  auto provider = std::make_shared<TracerProvider>(std::move(*exporter), batch_config_from_env(env),
                                                   resource_from_env(env), sampler_from_env(env), limits);
  return OtelLayer{std::make_shared<OtelOutput>(provider, limits), provider};
}

std::optional<OtelLayer> otel_layer(bool enabled, const EnvLookup& env, int stderr_fd) {
  if (!enabled) return std::nullopt;
  // A value that is not valid text counts as unset.
  const auto protocol = env("OTEL_EXPORTER_OTLP_PROTOCOL");
  if (protocol && *protocol != "http" && is_utf8(*protocol)) {
    write_stderr(stderr_fd, "Only HTTP is supported for otel");
    return std::nullopt;
  }
  auto layer = otel_tracer(env);
  if (!layer) {
    write_stderr(stderr_fd, "Failed to create otel exporter: " + layer.error());
    return std::nullopt;
  }
  return std::move(*layer);
}

void shutdown_tracer_provider(TracerProvider& provider, int stderr_fd) {
  if (auto result = provider.shutdown(); !result) {
    write_stderr(stderr_fd, "Failed shutting down tracer provider: " + result.error());
  }
}

}  // namespace korva::qel_logger
