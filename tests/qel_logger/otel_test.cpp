/*
 * Drives span export from environment variables through to decoded OTLP requests. build_layers
 * turns settings and a faked environment into layers; spans closed while an InstalledLayers object
 * lives are queued, and resetting the guard shuts the provider down, which sends what is queued
 * and reports a failure on the given descriptor. Two loopback collectors stand at the other end:
 * one decodes and keeps requests, the other leaves connections unanswered to show how long a
 * shutdown may block. Tests that count requests set the schedule delay to ten minutes, so the
 * timer cannot send a batch early.
 */
#include "qel_logger/otel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "logger_fixture.h"
#include "qel_logger/logger.h"
#include "qel_logger/span.h"
#include "support/temp_dir.h"

namespace korva::qel_logger {
namespace {

namespace trace = ::opentelemetry::proto::trace::v1;
using ExportRequest = ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// A collector on a free loopback port that keeps every export request it receives.
class FakeCollector {
 public:
  FakeCollector() {
    server_.Post("/v1/traces", [this](const httplib::Request& req, httplib::Response& res) {
      ExportRequest request;
      // Handlers run on the server's own threads while the test thread reads the results, so the
      // handler and the three accessors share this mutex.
      std::lock_guard lock(mutex_);
      // A body that does not decode is answered with 400 and not stored, so a badly encoded export
      // shows up in a test as a missing request.
      if (!request.ParseFromString(req.body)) {
        res.status = 400;
        return;
      }
      content_types_.insert(req.get_header_value("Content-Type"));
      headers_.insert(req.get_header_value("x-probe"));
      requests_.push_back(std::move(request));
      res.status = 200;
    });
    // The port is bound before the thread starts, so endpoint() is valid as soon as the
    // constructor returns. The constructor then waits for is_running(), because stop() has no
    // effect on a server that is not running yet and the destructor's join would then hang.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets the join finish; the join must come before
  // the members used by the handler are destroyed.
  ~FakeCollector() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a caller can poll or inspect it while further requests
  // arrive.
  std::vector<ExportRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::set<std::string> content_types() {
    std::lock_guard lock(mutex_);
    return content_types_;
  }
  std::set<std::string> headers() {
    std::lock_guard lock(mutex_);
    return headers_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ExportRequest> requests_;
  // As sets, these collapse repeated values: comparing with a one-element set checks that all
  // stored requests carried the same header value.
  std::set<std::string> content_types_, headers_;
};

// Protobuf holds the ids of a span as raw bytes in a std::string, so the arrays are converted to
// the same form, not to hex, before comparing.
std::string bytes(const std::array<std::uint8_t, 16>& id) { return std::string(id.begin(), id.end()); }
std::string bytes(const std::array<std::uint8_t, 8>& id) { return std::string(id.begin(), id.end()); }

// Finds the first attribute with the key, or nullptr when there is none, so callers assert the
// result before using it. The pointer leads into the span and is valid only as long as the span
// is.
const ::opentelemetry::proto::common::v1::AnyValue* attribute(const trace::Span& span,
                                                              const std::string& key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// The layers of a logging section with span export alone, the environment given, errors to `stderr_fd`.
Layers span_export_layers(std::map<std::string, std::string> env, int stderr_fd = 2) {
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.otel.enabled = true;
  LoggerEnvironment environment;
  environment.stderr_fd = stderr_fd;
  environment.env = testing::env_of(std::move(env));
  return build_layers(settings, environment);
}

// Round trip of a valid header: the parsed ids, flags and trace state are checked one by one, then
// formatting must give back the identical text.
TEST(TraceContext, ParsesAndFormatsTraceparent) {
  const std::string text = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto context = parse_traceparent(text, "congo=t61rcWkgMzE");
  ASSERT_TRUE(context);
  EXPECT_EQ(to_hex(context->trace_id.data(), 16), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(to_hex(context->span_id.data(), 8), "b7ad6b7169203331");
  EXPECT_EQ(context->flags, 1);
  EXPECT_TRUE(context->remote);
  EXPECT_EQ(context->trace_state, "congo=t61rcWkgMzE");
  EXPECT_EQ(format_traceparent(*context), text);

  // One defect per entry, in order: empty text, no flags field, all-zero trace id, all-zero span
  // id, the forbidden version ff, upper-case hex, an extra field under version 00, and a version
  // that is not hex.
  for (const char* bad : {"", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",
                          "00-00000000000000000000000000000000-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
                          "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                          "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra",
                          "0g-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}) {
    EXPECT_FALSE(parse_traceparent(bad)) << bad;
  }
  // A later version may carry more fields.
  EXPECT_TRUE(parse_traceparent("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-later"));
}

// Follows one remote trace through two nested local spans and checks the whole decoded request:
// headers, resource, scope, ids, attributes, times, event and status.
TEST(OtelExport, SpansReachTheCollectorWithParentsAttributesAndServiceName) {
  FakeCollector collector;
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.otel.enabled = true;
  LoggerEnvironment environment;
  environment.stderr_fd = err.fd();
  // The endpoint ends in a slash on purpose: the collector has a handler for /v1/traces alone, so
  // a doubled slash in the joined path would leave no stored request. The header value is
  // percent-encoded and must arrive decoded, as "a b".
  environment.env = testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint() + "/"},
                                     {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-probe=a%20b"},
                                     {"OTEL_SERVICE_NAME", "probe-under-test"},
                                     {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"},
                                     {"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
  Layers layers = build_layers(settings, environment);
  ASSERT_TRUE(layers.guard);
  ASSERT_TRUE(layers.guard->tracer_provider());

  const auto remote = parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Filled inside the scopes below, because the span handles are gone by the time the exported ids
  // are compared.
  SpanContext parent_context, child_context;
  {
    testing::InstalledLayers installed(layers);
    auto request =
        KORVA_TRACE_SPAN("probe::job", "on_create_job_request", {"subject", "probe.x.jobs.create"});
    // The remote parent is set before the span is entered and before the child exists, so the
    // child joins the remote trace as well.
    request.set_parent(*remote);
    auto entered = request.enter();
    {
      auto child = KORVA_TRACE_SPAN("momo_source", "create_instance", {"job_id", 5}, {"simulate", false});
      auto in_child = child.enter();
      // Logged while the child is entered, so it must turn into an event of the child, not of the
      // request, and set the child's status to error.
      KORVA_ERROR("momo_source", "Creation failed", {"error", "timeout"});
      child_context = *child.context();
    }
    parent_context = *request.context();
  }
  EXPECT_TRUE(collector.requests().empty()) << "nothing is sent before the schedule or the shutdown";
  layers.guard.reset();  // the shutdown exports what is queued

  const auto requests = collector.requests();
  // Fatal, as are the size checks below, because the elements are indexed right after.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(collector.content_types(), std::set<std::string>{"application/x-protobuf"});
  EXPECT_EQ(collector.headers(), std::set<std::string>{"a b"});
  ASSERT_EQ(requests[0].resource_spans_size(), 1);
  const auto& resource_spans = requests[0].resource_spans(0);
  std::map<std::string, std::string> resource;
  for (const auto& kv : resource_spans.resource().attributes())
    resource[kv.key()] = kv.value().string_value();
  EXPECT_EQ(resource["service.name"], "probe-under-test");
  EXPECT_EQ(resource["deployment.environment"], "test");
  ASSERT_EQ(resource_spans.scope_spans_size(), 1);
  const auto& scope_spans = resource_spans.scope_spans(0);
  EXPECT_EQ(scope_spans.scope().name(), "qel-logger");
  EXPECT_EQ(scope_spans.scope().version(), "0.16.1");
  ASSERT_EQ(scope_spans.spans_size(), 2);

  const trace::Span& child = scope_spans.spans(0);  // the child closes first
  const trace::Span& parent = scope_spans.spans(1);
  EXPECT_EQ(child.name(), "create_instance");
  EXPECT_EQ(parent.name(), "on_create_job_request");
  // The ids must form one chain: both spans carry the remote trace id, the request names the
  // remote span as its parent, and the child names the request.
  EXPECT_EQ(parent.trace_id(), bytes(remote->trace_id));
  EXPECT_EQ(child.trace_id(), bytes(remote->trace_id));
  EXPECT_EQ(parent.parent_span_id(), bytes(remote->span_id));
  EXPECT_EQ(parent.span_id(), bytes(parent_context.span_id));
  EXPECT_EQ(child.parent_span_id(), parent.span_id());
  EXPECT_EQ(child.span_id(), bytes(child_context.span_id));
  ASSERT_TRUE(attribute(child, "job_id"));
  EXPECT_EQ(attribute(child, "job_id")->int_value(), 5);
  ASSERT_TRUE(attribute(child, "simulate"));
  EXPECT_FALSE(attribute(child, "simulate")->bool_value());
  ASSERT_TRUE(attribute(parent, "subject"));
  EXPECT_EQ(attribute(parent, "subject")->string_value(), "probe.x.jobs.create");
  // Equal times are allowed, since two spans can start or end within one tick of the clock.
  EXPECT_LE(parent.start_time_unix_nano(), child.start_time_unix_nano());
  EXPECT_LE(child.end_time_unix_nano(), parent.end_time_unix_nano());
  ASSERT_EQ(child.events_size(), 1);
  EXPECT_EQ(child.events(0).name(), "Creation failed");
  EXPECT_EQ(child.status().code(), trace::Status::STATUS_CODE_ERROR);
  // A shutdown that succeeds writes nothing to standard error.
  EXPECT_EQ(err.text(), "");
}

// Two spans fill a batch of two, so the export must happen while the guard is still held. The
// traces-specific endpoint is used as given, which is why the path is spelled out here.
TEST(OtelExport, BatchesAreSentFromTheBatchThreadBeforeShutdown) {
  FakeCollector collector;
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.otel.enabled = true;
  LoggerEnvironment environment;
  environment.env =
      testing::env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.endpoint() + "/v1/traces"},
                       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "2"},
                       {"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
  Layers layers = build_layers(settings, environment);
  // Linux lists each thread of the process under /proc/self/task; its comm file holds the name, at
  // most 15 characters, followed by a newline.
  auto batch_thread_named = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (testing::read_file(task.path() / "comm") == "OpenTelemetry.T\n") return true;
    }
    return false;
  };
  bool named = false;
  // Polls for up to 500 times 10 ms, about five seconds, as the new thread may not have its name
  // yet when build_layers returns. The assignment inside the condition keeps the last result for
  // the check below.
  for (int i = 0; i < 500 && !(named = batch_thread_named()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(named) << "the batch thread's name, cut to 15 characters";
  {
    testing::InstalledLayers installed(layers);
    // The span is a temporary that is not kept, so it closes at the end of the statement and is
    // queued at once.
    for (int i = 0; i < 2; ++i) KORVA_TRACE_SPAN("publisher", "publish", {"n", i});
  }
  // A full batch wakes the thread; wait generously for it.
  for (int i = 0; i < 500 && collector.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked before the guard is reset; afterwards the shutdown's own flush could have delivered
  // the spans and the test would prove nothing about the batch thread.
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].resource_spans(0).scope_spans(0).spans_size(), 2);
  layers.guard.reset();
}

// The protocol is matched exactly: upper-case HTTP and http/protobuf are refused just like grpc,
// each with the same message and an empty result.
TEST(OtelExport, ProtocolOtherThanHttpIsRefusedAndDisabledReadsNothing) {
  for (const char* protocol : {"grpc", "HTTP", "http/protobuf"}) {
    korva::testing::TempDir dir;
    testing::CapturedFd err(dir.path() / "stderr");
    EXPECT_FALSE(otel_layer(true, testing::env_of({{"OTEL_EXPORTER_OTLP_PROTOCOL", protocol}}), err.fd()));
    EXPECT_EQ(err.text(), "Only HTTP is supported for otel\n") << protocol;
  }
  std::vector<std::string> asked;
  // Answers each lookup with a protocol that would be refused and notes the name asked for. The
  // empty list at the end shows that a disabled layer returns before it consults the environment.
  EnvLookup recording = [&](const char* name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::string("grpc");
  };
  EXPECT_FALSE(otel_layer(false, recording));
  EXPECT_TRUE(asked.empty());
}

// The value holds the bytes ff and fe, which cannot occur in UTF-8. It must be passed over like a
// missing variable instead of being refused as an unknown protocol. No span is queued, so the
// shutdown has nothing to send and succeeds without a collector.
TEST(OtelExport, ProtocolThatIsNotValidTextCountsAsUnset) {
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  auto layer = otel_layer(true, testing::env_of({{"OTEL_EXPORTER_OTLP_PROTOCOL", "gr\xff\xfe"}}), err.fd());
  ASSERT_TRUE(layer) << err.text();
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(layer->provider->shutdown());
}

// A collector that accepts connections and never answers: its socket listens, nobody reads it.
class SilentCollector {
 public:
  // The address keeps port 0, so the kernel picks a free port, which getsockname reads back.
  // EXPECT is used because the fatal ASSERT macros contain a return and do not work in a
  // constructor.
  SilentCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes handshakes for waiting connections without any accept, so an exporter
    // connects, sends its request and then waits for a reply until its own limit ends the wait.
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentCollector() { ::close(fd_); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Shutdown must have one deadline for the whole queue, not one per batch.
TEST(OtelExport, ShutdownAgainstACollectorThatNeverAnswersEndsWithinOneDeadline) {
  SilentCollector collector;
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  // Six batches, each with the default ten-second export time-out.
  Layers layers = span_export_layers({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                                      {"OTEL_BSP_MAX_QUEUE_SIZE", "4096"},
                                      {"OTEL_BSP_SCHEDULE_DELAY", "600000"}},
                                     err.fd());
  ASSERT_TRUE(layers.guard);
  {
    testing::InstalledLayers installed(layers);
    // The raised queue size has room for all 3000 spans. With batches of 512, five are full (2560
    // spans) and a sixth takes the remaining 440.
    for (int i = 0; i < 3000; ++i) KORVA_TRACE_SPAN("publisher", "publish", {"n", i});
  }
  // Only the shutdown is timed. Six time-outs of ten seconds in a row would take about 60 seconds,
  // twice the limit of 30.
  const auto start = std::chrono::steady_clock::now();
  layers.guard.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "every batch waited for its own export time-out";
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(err.text().rfind("Failed shutting down tracer provider: ", 0), 0u) << err.text();
}

// Covers an export already in flight, where the deadline has to interrupt a running request and
// not merely skip batches still in the queue.
TEST(OtelExport, AnExportRunningWhenTheShutdownBeginsIsCancelledAtTheDeadline) {
  SilentCollector collector;
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  // A full batch of one starts an export at once, with a time-out far beyond the shutdown's deadline.
  Layers layers = span_export_layers({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                                      {"OTEL_EXPORTER_OTLP_TIMEOUT", "120000"},
                                      {"OTEL_BSP_EXPORT_TIMEOUT", "120000"},
                                      {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1"},
                                      {"OTEL_BSP_SCHEDULE_DELAY", "600000"}},
                                     err.fd());
  ASSERT_TRUE(layers.guard);
  {
    testing::InstalledLayers installed(layers);
    KORVA_TRACE_SPAN("publisher", "publish");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the export begin
  const auto start = std::chrono::steady_clock::now();
  layers.guard.reset();
  // Both export time-outs are 120 seconds, so finishing within 60 shows that the request was cut
  // short and did not run to its own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(err.text().rfind("Failed shutting down tracer provider: ", 0), 0u) << err.text();
}

// Each sampler meets three situations: a root span, a request under a sampled remote parent (flags
// 01) and one under an unsampled parent (flags 00).
TEST(OtelExport, AlwaysOffAndUnsampledRemoteParentsExportNothing) {
  const auto sampled = parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  const auto unsampled = parse_traceparent("00-1af7651916cd43dd8448eb211c80319c-c7ad6b7169203331-00");
  ASSERT_TRUE(sampled && unsampled);
  struct Case {
    const char* sampler;
    std::vector<std::string> exported;
  };
  // always_off ignores the parent and drops everything. The parent-based samplers follow the
  // remote flag and use their second half for roots alone, so "root" appears only with
  // parentbased_always_on, and the unsampled pair appears in no case. The names are in
  // alphabetical order, to match the sorted result.
  const Case cases[] = {
      {"always_off", {}},
      {"parentbased_always_off", {"sampled_child", "sampled_parent"}},
      {"parentbased_always_on", {"root", "sampled_child", "sampled_parent"}},
  };
  for (const Case& c : cases) {
    // A new collector and new layers for each case keep the exported names of one sampler out of
    // the next one's result.
    FakeCollector collector;
    Layers layers = span_export_layers({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                                        {"OTEL_TRACES_SAMPLER", c.sampler},
                                        {"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
    ASSERT_TRUE(layers.guard);
    {
      testing::InstalledLayers installed(layers);
      KORVA_TRACE_SPAN("probe", "root");
      // A request span with a remote parent and a child inside it.
      auto request_under = [](const SpanContext& parent, const char* request_name, const char* child_name) {
        auto request = KORVA_TRACE_SPAN("probe", request_name);
        // The parent arrives after the span was created, so the sampling decision has to take a
        // parent set this late into account.
        request.set_parent(parent);
        auto entered = request.enter();
        // A temporary, closed before the request's own handles are released, so the child ends
        // before its parent.
        KORVA_TRACE_SPAN("probe", child_name);
      };
      request_under(*sampled, "sampled_parent", "sampled_child");
      request_under(*unsampled, "unsampled_parent", "unsampled_child");
    }
    layers.guard.reset();
    std::vector<std::string> names;
    // Flattens the nesting of requests, resources and scopes, so the check does not depend on how
    // spans were grouped. With always_off there may be no request at all, and the list stays
    // empty.
    for (const auto& request : collector.requests()) {
      for (const auto& rs : request.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& span : ss.spans()) names.push_back(span.name());
        }
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.exported) << c.sampler;
  }
}

// The endpoint has no scheme. The layer comes back empty, and the message quotes the value that
// was rejected.
TEST(OtelExport, ExporterThatCannotBeBuiltIsReported) {
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  EXPECT_FALSE(
      otel_layer(true, testing::env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "localhost"}}), err.fd()));
  EXPECT_EQ(err.text(), "Failed to create otel exporter: invalid endpoint \"localhost\"\n");
}

// The connection fails, so the flush during shutdown fails too, and this has to appear on the
// given descriptor. The time-out of 2000 ms limits how long the test can wait.
TEST(OtelExport, ShutdownFailureIsReported) {
  korva::testing::TempDir dir;
  testing::CapturedFd err(dir.path() / "stderr");
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.otel.enabled = true;
  LoggerEnvironment environment;
  environment.stderr_fd = err.fd();
  // Port 9 on the loopback: nobody listens.
  environment.env = testing::env_of(
      {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "2000"}});
  Layers layers = build_layers(settings, environment);
  {
    testing::InstalledLayers installed(layers);
    // One span must be queued, since a shutdown with nothing to send can succeed without reaching
    // the collector.
    KORVA_TRACE_SPAN("probe", "on_tick");
  }
  layers.guard.reset();
  EXPECT_EQ(err.text().rfind("Failed shutting down tracer provider: ", 0), 0u) << err.text();
}

// Checks the three functions that read the environment directly, without layers or network.
TEST(OtelExport, EnvironmentSettings) {
  auto config = exporter_config_from_env(testing::env_of({}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, "http://localhost:4318/v1/traces");
  EXPECT_FALSE(config->gzip);
  // The general endpoint is a base address, so /v1/traces is appended to it, and the time-out is
  // read as milliseconds.
  auto general = exporter_config_from_env(testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"},
                                                           {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                                           {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}));
  ASSERT_TRUE(general);
  EXPECT_EQ(general->endpoint, "http://c:1/v1/traces");
  EXPECT_EQ(general->timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(general->gzip);
  // An unknown compression makes the whole configuration fail; it does not fall back to sending
  // uncompressed.
  EXPECT_FALSE(exporter_config_from_env(testing::env_of({{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}})));

  // The batch size asked for, 50, is cut to the queue size: min(50, 10) = 10.
  const BatchConfig batch = batch_config_from_env(
      testing::env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "10"}, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "50"}}));
  EXPECT_EQ(batch.max_queue_size, 10u);
  EXPECT_EQ(batch.max_export_batch_size, 10u) << "a batch never exceeds the queue";

  // The name splits into two settings: the parentbased_ prefix sets parent_based, and the rest
  // picks the sampler for roots, with the argument as its ratio.
  const Sampler sampler = sampler_from_env(testing::env_of(
      {{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}}));
  EXPECT_TRUE(sampler.parent_based);
  EXPECT_EQ(sampler.root, SamplerKind::TraceIdRatio);
  EXPECT_DOUBLE_EQ(sampler.ratio, 0.25);
  EXPECT_EQ(sampler_from_env(testing::env_of({{"OTEL_TRACES_SAMPLER", "always_off"}})).root,
            SamplerKind::AlwaysOff);
}

}  // namespace
}  // namespace korva::qel_logger
