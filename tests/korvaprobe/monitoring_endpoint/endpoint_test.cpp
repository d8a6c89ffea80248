/*
 * Checks the monitoring endpoint from its parts up to the running server: first the metrics
 * record, the float form, the process measurements and the OpenAPI document as plain values, then
 * the HTTP behaviour over real loopback sockets. Server tests make fresh channels, keep the
 * sending ends, move the watcher into an endpoint on a free port and let RunningEndpoint serve it
 * on another thread. Since that thread binds in its own time, a first request goes through
 * get_when_up before single-attempt clients or raw sockets follow. Values sent into a channel come
 * back through the JSON reply, and ended() tells whether the server task gave up.
 */
#include "korvaprobe/monitoring_endpoint/endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "korvaprobe/monitoring_endpoint/json_number.h"
#include "korvaprobe/process_info/process_info.h"
#include "qel_logger/subscriber.h"
#include "support/nats_server.h"

namespace korva::korvaprobe::monitoring_endpoint {
namespace {

using testing::get_when_up;
using testing::make_metrics_channels;
using testing::RunningEndpoint;

// Compared byte for byte with both the dumped object and the HTTP body, so key order and number
// form count as well as values. The keys stand in alphabetical order, and cpu.load is 0.0 because
// it is a float while the other values are integers.
constexpr const char* kFreshMetrics =
    R"({"fastlane_publisher":{"channel_load":0,"transmitted_bytes":0,"transmitted_messages":0,)"
    R"("transmitted_packages":0},"job_publisher":{"channel_load":0,"transmitted_bytes":0,)"
    R"("transmitted_messages":0,"transmitted_packages":0},"momos":{"channel_load":0,"instance_count":0,)"
    R"("open_requests":0,"zombie_count":0},"process":{"cpu.load":0.0,"memory.usage":0,"runtime":0},)"
    R"("scheduler":{"channel_load":0,"sensor.scan.count":0}})";

// The parse result is dereferenced unchecked, so ip must be a valid address literal, IPv4 or IPv6.
// The watcher is moved into the endpoint; a test that wants to change values later does so through
// the senders it kept.
MonitoringEndpoint endpoint_on(const std::string& ip, int port, metrics::MetricsWatcher watcher) {
  return MonitoringEndpoint{SocketAddress{*IpAddress::parse(ip), static_cast<std::uint16_t>(port)},
                            "Vallix Probe for Korva", "3.6.1", std::move(watcher)};
}

// Works on the watcher alone, without a server, so a failure here points at the channels or the
// JSON form and not at HTTP.
TEST(MetricsObject, FreshRecordsGiveZerosUnderSortedKeysAndChangesShowOnTheNextRead) {
  auto [senders, watcher] = make_metrics_channels();
  EXPECT_EQ(watcher.read().to_json().dump(), kFreshMetrics);
  // A second read with no send in between must give the same text: reading does not use a record
  // up.
  EXPECT_EQ(watcher.read().to_json().dump(), kFreshMetrics);

  // A send replaces the whole record of its channel, so the fields not set here go out with their
  // defaults.
  metrics::MomoMetrics momos;
  momos.instance_count = 3;
  senders.momos.send(momos);
  metrics::PublisherMetrics fastlane;
  fastlane.transmitted_bytes = 4096;
  senders.fastlane_publisher.send(fastlane);
  const nlohmann::json now = watcher.read().to_json();
  EXPECT_EQ(now["momos"]["instance_count"], 3);
  EXPECT_EQ(now["fastlane_publisher"]["transmitted_bytes"], 4096);
  // Both publishers use the same record type, so the compiler would not notice swapped channels;
  // the untouched one still has to read 0.
  EXPECT_EQ(now["job_publisher"]["transmitted_bytes"], 0);
}

// A float widened to double and printed as such shows its rounding: 0.1f would come out as
// 0.10000000149011612. The expected text is the shortest one that names the float, and a whole
// number keeps its ".0" so that it stays a floating-point value in JSON.
TEST(JsonFloat, ShortestDigitsOfTheFloatAndNoFormForNonFiniteValues) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {25.0f, "25.0"}, {12.345f, "12.345"}, {0.0f, "0.0"}, {1e-7f, "1e-07"}};
  for (const auto& c : cases) {
    const auto json = json_float(c.value);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(json->dump(), c.text);
  }
  // JSON has no number for infinity or NaN, so the result is empty and the caller decides what to
  // do with the key.
  EXPECT_FALSE(json_float(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(json_float(std::numeric_limits<float>::quiet_NaN()));
}

// The expected values follow 100 * first / second / third: 10 seconds of CPU time in 10 seconds on
// 4 processors is 25 percent, and 20 in 10 on 2 processors is the full 100.
TEST(ProcessInfo, CpuLoadIsPercentOfTheWholeMachine) {
  EXPECT_FLOAT_EQ(process_info::cpu_load(10.0, 10.0, 4), 25.0f);
  EXPECT_FLOAT_EQ(process_info::cpu_load(5.0, 10.0, 1), 50.0f);
  EXPECT_FLOAT_EQ(process_info::cpu_load(20.0, 10.0, 2), 100.0f);
  EXPECT_FLOAT_EQ(process_info::cpu_load(0.0, 10.0, 8), 0.0f);
  // A processor count of zero yields a non-finite load instead of a made-up number; the record's
  // JSON then drops the key, as the next test shows.
  EXPECT_FALSE(std::isfinite(process_info::cpu_load(1.0, 10.0, 0)));
}

TEST(ProcessInfo, JsonKeysInOrderAndANonFiniteLoadLeftOut) {
  process_info::metrics::Metrics record;
  record.cpu_load = 12.5f;
  record.memory_usage = 4096;
  record.runtime = 7;
  EXPECT_EQ(record.to_json().dump(), R"({"cpu.load":12.5,"memory.usage":4096,"runtime":7})");
  // Only the load is replaced, so the second dump shows that the key vanishes altogether, with no
  // null in its place, and that its neighbours stay.
  record.cpu_load = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(record.to_json().dump(), R"({"memory.usage":4096,"runtime":7})");
}

TEST(ProcessInfo, EveryRefreshMeasuresTheOwnProcessAndStoresANewVersion) {
  auto info = process_info::ProcessInfo::create();
  EXPECT_GT(info.cpu_count(), 0u);
  auto rx = info.metrics();
  // The receiver starts with the default record and no pending change, so a change seen further
  // down can only come from refresh().
  EXPECT_EQ(rx.get(), process_info::metrics::Metrics{});
  EXPECT_FALSE(rx.has_changed());

  // Burn some CPU so that the load of this process is above zero.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // Volatile keeps the compiler from removing a loop whose result nobody uses; without the work
  // the measured load could round down to zero.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  info.refresh();
  ASSERT_TRUE(rx.has_changed());
  const auto first = rx.borrow_and_update();
  // The lower bound of 1 MiB also pins the unit to bytes: a process of a few MiB counted in KiB
  // would give only some thousands and fail.
  EXPECT_GT(first->memory_usage, 1024u * 1024u);
  EXPECT_LT(first->runtime, 600u);
  EXPECT_GT(first->cpu_load, 0.0f);
  // The load is a share of all processors together, so even a busy process cannot pass 100.
  EXPECT_LE(first->cpu_load, 100.0f);
}

TEST(ProcessInfo, StoresANewVersionAlsoWhenNothingChanged) {
  auto info = process_info::ProcessInfo::create();
  auto rx = info.metrics();
  // borrow_and_update marks this first refresh as seen, which leaves the second refresh as the
  // only possible source of the change checked at the end.
  info.refresh();
  (void)rx.borrow_and_update();
  info.refresh();
  EXPECT_TRUE(rx.has_changed());
}

// The document is an ordered_json, which keeps keys in the order of insertion, so comparisons of
// its objects and key lists are sensitive to order too.
TEST(OpenApiDocument, DescribesTheOneOperationAndEveryReferenceResolves) {
  const auto doc = open_api_document("Vallix Probe for Korva", "3.6.1");
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["info"], nlohmann::ordered_json({{"title", "Vallix Probe for Korva"}, {"version", "3.6.1"}}));
  ASSERT_EQ(doc["tags"].size(), 1u);
  EXPECT_EQ(doc["tags"][0]["name"], "Metrics");
  EXPECT_EQ(doc["tags"][0]["description"],
            "Endpoint definitions that provide metrics about the application and system state.");
  ASSERT_EQ(doc["paths"].size(), 1u);
  const auto& get = doc["paths"]["/v1/metrics"]["get"];
  EXPECT_EQ(get["tags"], nlohmann::ordered_json({"Metrics"}));
  EXPECT_EQ(get["summary"], "Provides all metrics of the application.");
  EXPECT_EQ(get["responses"]["200"]["content"]["application/json; charset=utf-8"]["schema"]["$ref"],
            "#/components/schemas/Metrics");

  // items() walks the schemas in document order, so comparing with a vector fixes their sequence
  // as well as their names.
  std::vector<std::string> names;
  for (const auto& [name, schema] : doc["components"]["schemas"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Scheduler", "Momos", "Process", "Publisher", "Metrics"}));

  const auto& metrics = doc["components"]["schemas"]["Metrics"];
  EXPECT_EQ(metrics["description"], "An object that provides all metrics.");
  EXPECT_EQ(metrics["required"],
            nlohmann::ordered_json({"scheduler", "momos", "process", "job_publisher", "fastlane_publisher"}));
  // Every reference in the document names a schema of its components, and every schema is an object with
  // its required properties listed.
  std::function<void(const nlohmann::ordered_json&)> check = [&](const nlohmann::ordered_json& node) {
    // The walk calls itself through the std::function, as a lambda has no name of its own. It goes
    // down through objects and arrays; strings, numbers and other plain values end it.
    if (node.is_object()) {
      if (auto ref = node.find("$ref"); ref != node.end()) {
        const std::string text = *ref;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // ASSERT leaves just this call of the lambda, so the remaining nodes are still visited.
        ASSERT_EQ(text.rfind("#/components/schemas/", 0), 0u) << text;
        // The prefix has 21 characters, so "#/components/schemas/Metrics" leaves "Metrics" to look
        // up.
        EXPECT_TRUE(doc["components"]["schemas"].contains(text.substr(21))) << text;
      }
      for (const auto& child : node) check(child);
    } else if (node.is_array()) {
      for (const auto& child : node) check(child);
    }
  };
  check(doc);
  for (const auto& [name, schema] : doc["components"]["schemas"].items()) {
    EXPECT_EQ(schema["type"], "object") << name;
    for (const auto& required : schema["required"]) {
      EXPECT_TRUE(schema["properties"].contains(required)) << name << " " << required;
    }
  }
}

TEST(MonitoringEndpoint, ServesLandingPageMetricsAndDocsAndStandardErrors) {
  auto [senders, watcher] = make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  RunningEndpoint running(endpoint_on("127.0.0.1", port, std::move(watcher)));
  httplib::Client client("127.0.0.1", port);

  // The server may not be bound yet, so this first request retries; the ones after it can use the
  // client directly.
  auto landing = get_when_up(client, "/");
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->status, 200);
  EXPECT_EQ(landing->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(landing->body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(landing->body.find("<title>Orvendal Korva Vallix Probe</title>"), std::string::npos);
  EXPECT_NE(landing->body.find("id=\"swagger_button\" tabindex=\"1\" onclick=\"location.href='/docs'\">"
                               "Swagger API Docs</button>"),
            std::string::npos);
  EXPECT_NE(landing->body.find("tabindex=\"2\" onclick=\"location.href='/v1/metrics'\">Raw Metrics</button>"),
            std::string::npos);

  auto fresh = client.Get("/v1/metrics");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(fresh->body, kFreshMetrics);
  // Sent while the server is running: the next reply must show 41, so a body prepared at start or
  // kept from the first request would fail.
  metrics::SchedulerMetrics scheduler;
  scheduler.sensor_scan_count = 41;
  senders.scheduler.send(scheduler);
  auto later = client.Get("/v1/metrics");
  ASSERT_TRUE(later);
  EXPECT_EQ(nlohmann::json::parse(later->body)["scheduler"]["sensor.scan.count"], 41);

  for (const char* path : {"/docs", "/docs/", "/docs/index.html"}) {
    auto docs = client.Get(path);
    ASSERT_TRUE(docs) << path;
    EXPECT_EQ(docs->status, 200) << path;
    // The API description is written into the page's script call itself, so the page needs no
    // second request to fetch it.
    EXPECT_NE(docs->body.find("SwaggerUIBundle({spec: {\"openapi\":\"3.0.0\""), std::string::npos) << path;
  }
  auto bundle = client.Get("/docs/swagger-ui-bundle.js");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  // The size bound tells the real script from a short error page or placeholder that merely
  // contains the name.
  EXPECT_GT(bundle->body.size(), 100'000u);
  EXPECT_NE(bundle->body.find("SwaggerUIBundle"), std::string::npos);

  // The path is judged before the method: a known path with a wrong method gives 405, while an
  // unknown path gives 404 whatever the method, as POST /nothing shows.
  const struct {
    const char* method;
    const char* path;
    int status;
  } refused[] = {{"POST", "/v1/metrics", 405}, {"PUT", "/", 405},      {"DELETE", "/docs", 405},
                 {"GET", "/v2/metrics", 404},  {"GET", "/index", 404}, {"POST", "/nothing", 404}};
  for (const auto& r : refused) {
    // A Request filled by hand carries the method as text, so one loop serves every row of the
    // table.
    httplib::Request request;
    request.method = r.method;
    request.path = r.path;
    auto response = client.send(request);
    ASSERT_TRUE(response) << r.method << " " << r.path;
    EXPECT_EQ(response->status, r.status) << r.method << " " << r.path;
  }
  EXPECT_FALSE(running.ended());
}

// A plain TCP connection to the endpoint: the tests below write requests the HTTP client would not send.
class RawConnection {
 public:
  // Tries to connect once and does not throw; callers must check connected() before using the
  // connection. If no socket could be made, fd_ is negative and the connect is skipped.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Bounds each recv to 60 seconds, so a server that never replies leads to a failed comparison
    // instead of a test that hangs.
    const timeval patience{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice, possibly hitting a
  // socket opened in between.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the peer has closed into an error result; the default SIGPIPE would end the
      // whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status line of the reply, or empty when none came.
  std::string status_line() {
    // Reads byte by byte up to the first carriage return and leaves the rest of the reply in the
    // socket. A close, an error or the time-out ends the loop as well, with whatever had arrived
    // by then.
    std::string line;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\r') line += c;
    return line;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The gzip form of `size` zero bytes: small on the wire, large once inflated.
std::string gzip_of_zeros(std::size_t size) {
  // Zeroed fields make zlib use its own allocator.
  z_stream z{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask for a gzip wrapper in place of
  // the zlib one; 9 is the highest memory level.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // Input goes in by blocks of 1 MiB, so a size that is no multiple of that is rounded up. The
  // same block is fed again each time, which keeps the full size out of memory.
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    // Only the last block finishes the stream: for 512 MiB that is the round with done at 511 MiB.
    // Without it the gzip trailer would be missing.
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer means that deflate may hold more output, so it is called again
    // until some room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// The peak resident memory of this process, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   5120 kB"; six characters are cut off, and stol skips the
    // blanks and stops before the unit. The kernel's figure is a high-water mark, so callers
    // compare two readings.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The endpoint takes no request body: a request that brings one is answered from its method and path before
// a byte of the body is read, so neither a large body nor a compressed one that inflates to gigabytes takes
// memory, and a body that never comes is not waited for.
TEST(MonitoringEndpoint, RequestBodiesAreRefusedUnread) {
  auto [senders, watcher] = make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  RunningEndpoint running(endpoint_on("127.0.0.1", port, std::move(watcher)));
  httplib::Client client("127.0.0.1", port);
  // RawConnection does not retry, so the server must be known to listen before the first one is
  // opened.
  ASSERT_TRUE(get_when_up(client, "/"));

  const struct {
    const char* method;
    const char* path;
    const char* status;
  } announced[] = {{"POST", "/nothing", "HTTP/1.1 404 Not Found"},
                   {"PUT", "/upload", "HTTP/1.1 404 Not Found"},
                   {"DELETE", "/x", "HTTP/1.1 404 Not Found"},
                   {"PATCH", "/v1/metrics", "HTTP/1.1 405 Method Not Allowed"}};
  for (const auto& a : announced) {
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    // Announces a body of 1 GiB and sends none of it. A server that waited for the body would
    // leave status_line() empty after its time-out, and the comparison would fail.
    ASSERT_TRUE(connection.send_all(std::string(a.method) + " " + a.path +
                                    " HTTP/1.1\r\nHost: probe\r\nContent-Length: 1073741824\r\n\r\n"));
    EXPECT_EQ(connection.status_line(), a.status) << a.method << " " << a.path;
  }

  constexpr std::size_t kInflated = std::size_t{512} << 20;
  // Built before the first memory reading, so that the cost of compressing is already part of the
  // peak and does not count against the server.
  const std::string bomb = gzip_of_zeros(kInflated);
  const long peak_before = peak_resident_kib();
  RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(
      connection.send_all("POST /nothing HTTP/1.1\r\nHost: probe\r\nContent-Encoding: gzip\r\n"
                          "Content-Length: " +
                          std::to_string(bomb.size()) + "\r\n\r\n"));
  // The result is ignored on purpose: the server may answer and close before it has taken all the
  // bytes, and then this send rightly fails.
  connection.send_all(bomb);
  EXPECT_EQ(connection.status_line(), "HTTP/1.1 404 Not Found");
  // The limit is a quarter of the inflated size: 512 MiB is 524288 KiB, so growth must stay under
  // 131072 KiB, or 128 MiB. Inflating the body in memory would go far past that.
  EXPECT_LT(peak_resident_kib() - peak_before, static_cast<long>(kInflated / 1024 / 4));
  auto metrics = client.Get("/v1/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_FALSE(running.ended());
}

// The sockets of this process that are connections accepted on `port`: client ends have the port as
// their remote one, and connections still in the kernel's listen backlog belong to no descriptor yet.
std::size_t accepted_connections(int port) {
  // Two sources are joined by inode: the descriptor links tell which sockets this process holds,
  // and the kernel's TCP table tells their ports and states.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A link reads "socket:[12345]": eight characters go from the front and one from the end,
    // which leaves 12345. A descriptor that closed in the meantime gives an empty path and is
    // passed over.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char local_port[8];
  // The table writes ports as four upper-case hex digits, so 8080 becomes ":1F90"; with the colon
  // it matches only the end of an address column.
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t accepted = 0;
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 01 is an established connection; the listening socket, which has the same local port,
    // is in state 0A and is not counted. The table covers the whole network namespace, so the
    // inode check also keeps out other processes.
    if (local.ends_with(local_port) && state == "01" && inodes.count(inode)) ++accepted;
  }
  return accepted;
}

// Connections that a peer opens and keeps open without a word are taken only as far as the request threads
// and a small queue reach: the others wait in the kernel's listen backlog and hold no descriptor of the
// process. Once they are gone the endpoint answers again.
TEST(MonitoringEndpoint, IdleConnectionsTakeBoundedDescriptors) {
  auto [senders, watcher] = make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  RunningEndpoint running(endpoint_on("127.0.0.1", port, std::move(watcher)));
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(get_when_up(client, "/"));

  std::vector<int> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  for (int i = 0; i < 300; ++i) {
    // Non-blocking, because a connect that meets a full backlog would otherwise hold up the test.
    // Its result is not looked at, since most often the connection is merely in progress.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    idle.push_back(fd);
  }
  // What the server takes it takes at once; two seconds without more show the bound.
  std::size_t most = 0;
  // Keeps the highest of 20 samples taken 100 ms apart, so a later drop cannot hide an earlier
  // excess.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, accepted_connections(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Without this the upper bound would also hold if the counting found nothing at all.
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 32u);
  for (const int fd : idle) ::close(fd);

  // Retries, because the request threads may still be busy letting go of the connections just
  // closed.
  auto metrics = get_when_up(client, "/v1/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_FALSE(running.ended());
}

// A peer that sends a request's header a byte at a time renews the read time-out with each byte; the stop
// still ends its connection after a short grace instead of waiting for the peer.
TEST(MonitoringEndpoint, AStopEndsAConnectionThatDripsItsHeader) {
  auto [senders, watcher] = make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  // Held by pointer so that the test can choose the moment of destruction and time it.
  auto running = std::make_unique<RunningEndpoint>(endpoint_on("127.0.0.1", port, std::move(watcher)));
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(get_when_up(client, "/"));

  RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  // The header is left open, with no blank line to end it, so the server has no complete request
  // to answer.
  ASSERT_TRUE(connection.send_all("GET / HTTP/1.1\r\nX-A: "));
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    // For up to a minute, or until the server ends the connection (the send fails then).
    for (int i = 0; i < 300 && dripping.load() && connection.send_all("a"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Lets a few dripped bytes arrive first, so that the stop meets a connection in the middle of
  // its header.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stop_started = std::chrono::steady_clock::now();
  // The destructor cancels the stop token and joins the server thread, so the time measured here
  // is that of the whole shutdown.
  running.reset();
  const auto stop_took = std::chrono::steady_clock::now() - stop_started;
  // Must come before the join, or the dripper could go on for the rest of its minute if its sends
  // still succeed. The join in turn must precede the end of connection, which the thread uses.
  dripping = false;
  dripper.join();
  // The dripping can last 300 times 200 ms, about a minute, so 20 seconds clearly separates a
  // short grace from waiting for the peer.
  EXPECT_LT(stop_took, std::chrono::seconds(20)) << "the stop waited for the dripping peer";
}

TEST(MonitoringEndpoint, PortTakenLogsOneErrorWithTheAddressAndTheTaskEnds) {
  qel_logger::ScopedCapture capture;
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads which it was. The socket stays
  // open until the endpoint is gone, so the port is taken throughout.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto [senders, watcher] = make_metrics_channels();
  {
    // The inner scope joins the server thread before the events are read, so nothing is still
    // being logged at that point.
    RunningEndpoint running(endpoint_on("127.0.0.1", port, std::move(watcher)));
    for (int i = 0; i < 200 && !running.ended(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(running.ended());
  }
  ::close(taken);
  int errors = 0;
  for (const auto& event : capture->events()) {
    if (event.level != qel_logger::Level::Error) continue;
    ++errors;
    EXPECT_EQ(event.target, "korvaprobe::monitoring_endpoint");
    EXPECT_EQ(event.message, "Could not run web server");
    EXPECT_EQ(event.field("address"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(event.field("error"), "Address already in use");
  }
  // The checks in the loop pass unseen if there is no error event, so the count has to be exactly
  // one.
  EXPECT_EQ(errors, 1);
}

// Starts the endpoint task and returns once the task waits on its listening thread, which it started.
asio::awaitable<void> start_and_leave(MonitoringEndpoint endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  auto handle = runtime::spawn(executor, MonitoringEndpoint::run(std::move(endpoint)));
  // Posting to the same executor gives the spawned task its turn before this coroutine returns and
  // the runtime can end.
  co_await asio::post(executor, asio::use_awaitable);
}

TEST(MonitoringEndpoint, TaskDestroyedBeforeTheServerListensStillEnds) {
  // A runtime that ends right after the task started the listening thread destroys the task while that
  // thread has most often not begun to listen; each round must end all the same.
  constexpr int kRounds = 20;
  // Shared with a detached thread: if a round hangs, the test fails and returns while that thread
  // still refers to the counter. Joining it would make the test hang too.
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::thread([finished] {
    for (int i = 0; i < kRounds; ++i) {
      auto [senders, watcher] = make_metrics_channels();
      // Declared after the channels, so it is destroyed before them and the sending ends outlive
      // the task.
      runtime::Runtime runtime(1);
      runtime.block_on(start_and_leave(
          endpoint_on("127.0.0.1", korva::testing::free_loopback_port(), std::move(watcher))));
      finished->fetch_add(1);
    }
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished->load() < kRounds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(finished->load(), kRounds) << "a round did not end";
}

TEST(MonitoringEndpoint, ListensOnAGivenIpv6AddressOnly) {
  auto [senders, watcher] = make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ((SocketAddress{*IpAddress::parse("::1"), 23562}).text(), "[::1]:23562");
  RunningEndpoint running(endpoint_on("::1", port, std::move(watcher)));
  httplib::Client v6("::1", port);
  auto response = get_when_up(v6, "/v1/metrics");
  // Skips only if the server itself gave up; no answer from a server that is still running fails
  // at the next line.
  if (!response && running.ended()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kFreshMetrics);
  httplib::Client v4("127.0.0.1", port);
  // An empty result means that no reply came at all, which an HTTP error status would not satisfy.
  EXPECT_FALSE(v4.Get("/"));
}

TEST(MonitoringEndpoint, ListenAddressFollowsTheInterfaceSetting) {
  Endpoint endpoint;
  endpoint.port = 8080;
  // Nothing but the port has been set, so this also fixes the default: loopback only, unreachable
  // from other machines.
  EXPECT_EQ(listen_address(endpoint).text(), "127.0.0.1:8080");
  endpoint.interface.kind = NetworkInterface::Kind::AllInterfaces;
  EXPECT_EQ(listen_address(endpoint).text(), "0.0.0.0:8080");
  endpoint.interface.kind = NetworkInterface::Kind::Custom;
  // The address field matters for the Custom kind; the two cases above get theirs from the kind
  // alone.
  endpoint.interface.address = *IpAddress::parse("fe80::1");
  EXPECT_EQ(listen_address(endpoint).text(), "[fe80::1]:8080");
}

}  // namespace
}  // namespace korva::korvaprobe::monitoring_endpoint
