// Results per second from the module callback to a subscriber, through the arbitrator, the publisher channel
// and the packed byte publisher, beside raw nats.c publishing the same batches on the same server in the same
// run: fast lane (plain publish) and job data (JetStream publish with acknowledgement). Then the allocations
// per result on the way from the callback into the publisher channel.
//
//   build/release/bench/publisher/bench_result_path [results per round, default 200000]

#include <nats/nats.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "korvaprobe/arbitrator.h"
#include "korvaprobe/callback.h"
#include "korvaprobe/nats/client.h"
#include "korvaprobe/publishers.h"
#include "momo.pb.h"
#include "protobuf_messages/encode.h"
#include "publisher/byte_publisher.h"
#include "support/nats_server.h"
#include "zephon.pb.h"

namespace {

// Only the calling thread's allocations count: the publishers allocate on their own threads meanwhile.
thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korva;
using Clock = std::chrono::steady_clock;
using protobuf_messages::PackedElement;

const std::string kJobData = "probe.bench.jobs.data";
const std::string kFastlane = "probe.bench.fastlane";

// Counts the result entries of the batches arriving on a subject.
class Counter {
 public:
  Counter(natsConnection* nc, const std::string& subject) {
    natsConnection_Subscribe(&sub_, nc, subject.c_str(), &Counter::on_message, this);
    natsSubscription_SetPendingLimits(sub_, -1, -1);
    natsConnection_Flush(nc);
  }
  ~Counter() { natsSubscription_Destroy(sub_); }
  std::uint64_t entries() const { return entries_.load(); }
  void reset() { entries_ = 0; }
  bool wait_for(std::uint64_t count, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (entries() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    ::zephon::PackedBatch batch;
    batch.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    static_cast<Counter*>(self)->entries_ += static_cast<std::uint64_t>(batch.entries_size());
    natsMsg_Destroy(msg);
  }
  natsSubscription* sub_ = nullptr;
  std::atomic<std::uint64_t> entries_{0};
};

std::string sensor_result_bytes(std::int32_t id) {
  ::momo::MomoMessage m;
  m.mutable_sensorresult()->set_sensor_id(id);
  m.mutable_sensorresult()->set_message("scan ok #:ping");
  m.mutable_sensorresult()->set_timestamp(1700000000);
  auto* channel = m.mutable_sensorresult()->add_channel();
  channel->set_id(1);
  channel->set_integerunsigned(42);
  return m.SerializeAsString();
}

std::string check_result_bytes(std::int32_t id) {
  ::momo::MomoMessage m;
  m.mutable_checkresult()->set_check_id(id);
  m.mutable_checkresult()->set_success(true);
  return m.SerializeAsString();
}

void call(const std::string& bytes) {
  momo_callback(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The batches the publisher makes of `count` such results: the same elements, packed 1000 at a time.
std::vector<protobuf_messages::Bytes> batches_of(const std::string& message_bytes, bool job_data,
                                                 std::size_t count) {
  ::momo::MomoMessage m;
  m.ParseFromString(message_bytes);
  ::zephon::JobDataMessage data;
  std::int32_t id = 0;
  if (job_data) {
    id = m.sensorresult().sensor_id();
    data.set_time("2023-11-14T22:13:20+00:00");
    *data.mutable_sensor_result() = m.sensorresult();
    data.mutable_sensor_result()->set_message("scan ok #:korva.bench.ping");
  } else {
    id = m.checkresult().check_id();
    *data.mutable_check_result() = m.checkresult();
  }
  const PackedElement element{id, protobuf_messages::encode_job_data(data)};
  std::vector<protobuf_messages::Bytes> out;
  for (std::size_t sent = 0; sent < count; sent += 1000) {
    const std::vector<PackedElement> batch(std::min<std::size_t>(1000, count - sent), element);
    out.push_back(protobuf_messages::encode_packed_batch(batch));
  }
  return out;
}

// The rate of the calling loop alone, per round of ours.
std::vector<double> g_call_rates;

double run_ours(Counter& counter, const std::string& bytes, std::size_t count) {
  counter.reset();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) call(bytes);
  g_call_rates.push_back(static_cast<double>(count) /
                         std::chrono::duration<double>(Clock::now() - start).count());
  if (!counter.wait_for(count, std::chrono::seconds(120))) return 0;
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

double run_raw(Counter& counter, natsConnection* nc, jsCtx* js, const std::string& subject,
               const std::vector<protobuf_messages::Bytes>& batches, std::size_t count) {
  counter.reset();
  const auto start = Clock::now();
  for (const auto& batch : batches) {
    if (js != nullptr) {
      jsPubAck* ack = nullptr;
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MaxWait = 5000;
      if (js_Publish(&ack, js, subject.c_str(), batch.data(), static_cast<int>(batch.size()), &options,
                     nullptr) == NATS_OK)
        jsPubAck_Destroy(ack);
    } else {
      natsConnection_Publish(nc, subject.c_str(), batch.data(), static_cast<int>(batch.size()));
    }
  }
  if (!counter.wait_for(count, std::chrono::seconds(120))) return 0;
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Summary {
  double min, median, max;
};
Summary summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void report(const char* lane, const std::vector<double>& ours, const std::vector<double>& raw) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(raw[i] > 0 ? ours[i] / raw[i] : 0);
  const Summary o = summary(ours), r = summary(raw), q = summary(ratios);
  std::printf("%-9s ours  min/median/max %8.0f %8.0f %8.0f results/s\n", lane, o.min, o.median, o.max);
  std::printf("%-9s raw   min/median/max %8.0f %8.0f %8.0f results/s\n", lane, r.min, r.median, r.max);
  std::printf("%-9s ratio min/median/max %7.1f%% %7.1f%% %7.1f%%\n", lane, 100 * q.min, 100 * q.median,
              100 * q.max);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  constexpr int kRounds = 5;
  korva::testing::NatsServer server;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, server.url().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  {
    natsMsg* reply = nullptr;
    const std::string config = R"({"name":"JOBS","subjects":[")" + kJobData + R"("],"storage":"memory"})";
    natsConnection_RequestString(&reply, nc, "$JS.API.STREAM.CREATE.JOBS", config.c_str(), 5000);
    natsMsg_Destroy(reply);
  }
  Counter job_counter(nc, kJobData);
  Counter fast_counter(nc, kFastlane);

  runtime::BlockingPool pool;
  korvaprobe::nats::config::Config settings;
  settings.url = *korvaprobe::nats::parse_nats_url(server.url());
  asio::io_context io;
  auto setup = korvaprobe::nats::setup_nats(settings, io.get_executor(), pool);
  if (!setup) return 1;
  auto [jt, jr] = runtime::make_channel<PackedElement>(count + 1000);
  auto [ft, fr] = runtime::make_channel<PackedElement>(count + 1000);
  korvaprobe::MODULE_KEYS.push("korva.bench");
  korvaprobe::ARBITRATOR.set(korvaprobe::Arbitrator::create(jt, ft));
  auto work = asio::make_work_guard(io);
  publisher::Config config;
  config.retry_publication_delay = Duration::seconds(1);
  using publisher::byte_publisher::PackedBytesPublisher;
  asio::co_spawn(io,
                 PackedBytesPublisher::run(PackedBytesPublisher::create(kJobData, config),
                                           std::make_unique<korvaprobe::JobDataKind>(setup->client),
                                           std::move(jr), korvaprobe::first_connected(setup->events)),
                 asio::detached);
  asio::co_spawn(io,
                 PackedBytesPublisher::run(PackedBytesPublisher::create(kFastlane, config),
                                           std::make_unique<korvaprobe::FastlaneKind>(setup->client),
                                           std::move(fr), korvaprobe::first_connected(setup->events)),
                 asio::detached);
  std::thread runner([&io] { io.run(); });
  while (setup->client.connection_state() != korvaprobe::nats::ConnectionState::Connected)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string sensor = sensor_result_bytes(9);
  const std::string check = check_result_bytes(21);
  const auto job_batches = batches_of(sensor, true, count);
  const auto fast_batches = batches_of(check, false, count);
  std::vector<double> fast_ours, fast_raw, job_ours, job_raw;
  for (int round = 0; round < kRounds; ++round) {
    fast_ours.push_back(run_ours(fast_counter, check, count));
    fast_raw.push_back(run_raw(fast_counter, nc, nullptr, kFastlane, fast_batches, count));
    job_ours.push_back(run_ours(job_counter, sensor, count));
    job_raw.push_back(run_raw(job_counter, nc, js, kJobData, job_batches, count));
  }
  std::printf("%zu results per round, %d rounds, ours and raw alternating\n", count, kRounds);
  report("fast lane", fast_ours, fast_raw);
  report("job data", job_ours, job_raw);
  const Summary calls = summary(g_call_rates);
  std::printf("callback loop alone min/median/max %8.0f %8.0f %8.0f calls/s\n", calls.min, calls.median,
              calls.max);

  // Allocations on the module's thread per result, into a channel nobody drains.
  constexpr int kCalls = 10000;
  for (const auto& [name, bytes] : {std::pair{"sensor result", sensor}, std::pair{"check result", check}}) {
    g_allocations = 0;
    t_counting = true;
    for (int i = 0; i < kCalls; ++i) call(bytes);
    t_counting = false;
    std::printf("allocations per %s from the callback into the channel: %.2f\n", name,
                static_cast<double>(g_allocations.load()) / kCalls);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
