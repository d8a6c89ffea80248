// Results per second from the module callback to a subscriber, through the arbitrator, the publisher channel
// and the packed byte publisher, beside raw nats.c publishing the same batches on the same server in the same
// run: fast lane (plain publish) and job data (JetStream publish with acknowledgement). Then the allocations
// per result on the way from the callback into the publisher channel.
//
//   build/release/bench/publisher/bench_result_path [results per round, default 200000] [rounds, default 9]
//   build/release/bench/publisher/bench_result_path [results per round] calls

#include <malloc.h>
#include <nats/nats.h>
#include <pthread.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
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
  // Counts the entries by their keys and lengths alone, so that the subscriber is never what limits either
  // side (parsing every entry into a message tree took longer than raw nats.c took to publish them).
  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    const auto* end = p + natsMsg_GetDataLength(msg);
    std::uint64_t entries = 0;
    while (p < end && *p == 0x0A) {
      ++p;
      std::uint64_t length = 0;
      for (unsigned shift = 0; p < end; shift += 7) {
        const std::uint8_t byte = *p++;
        length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (byte < 0x80) break;
      }
      p += length;
      ++entries;
    }
    static_cast<Counter*>(self)->entries_ += entries;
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

// The calling loops of the calling thread alone, apart so that an instruction count can name each (one
// command line):
//   valgrind --tool=callgrind --toggle-collect='*sensor_calls*' --toggle-collect='*check_calls*'
//     build/release/bench/publisher/bench_result_path 20000 calls
[[gnu::noinline]] void sensor_calls(const std::string& bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) call(bytes);
}
[[gnu::noinline]] void check_calls(const std::string& bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) call(bytes);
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

// CPU time of one thread so far, in nanoseconds.
double cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One round of one side: results per second end to end, and CPU time per result of the calling thread and of
// the thread that runs the publishers (none for raw: it publishes on the calling thread).
struct Round {
  double rate = 0;
  double caller_ns = 0;
  double publisher_ns = 0;
};

// The rate of the calling loop alone, per round of ours.
std::vector<double> g_call_rates;

// Ends a job data round inside its clock: its sensor payloads, allocated on the calling thread and freed on
// the publisher thread, lie in the heap's fast bins until the allocator consolidates them at the next large
// allocation from that heap, which would otherwise be the fast lane's next round paying for job data. Both
// sides of a job data round do it, so each round pays for its own results.
enum class Heap { AsItIs, Settled };
void settle(Heap heap) {
  if (heap == Heap::Settled) malloc_trim(0);
}

Round run_ours(Counter& counter, const std::string& bytes, std::size_t count, clockid_t publisher,
               Heap heap = Heap::AsItIs) {
  counter.reset();
  const double caller_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  const double publisher_start = cpu_ns(publisher);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) call(bytes);
  const double caller_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  g_call_rates.push_back(static_cast<double>(count) /
                         std::chrono::duration<double>(Clock::now() - start).count());
  if (!counter.wait_for(count, std::chrono::seconds(120))) return {};
  settle(heap);
  const double n = static_cast<double>(count);
  return {n / std::chrono::duration<double>(Clock::now() - start).count(), (caller_end - caller_start) / n,
          (cpu_ns(publisher) - publisher_start) / n};
}

// The same with the results called in by several threads at once, as modules that call back from threads of
// their own do. The threads are made once and call round after round, as a module's threads live on from
// result to result: threads started and ended per round would add to every round their start, their rings'
// registration and, once they end, the freeing of their rings and the return of their heaps to the kernel
// on the publisher thread. Between rounds they sleep; a round wakes them before its clock starts, and they
// start calling together when it does.
class CallingThreads {
 public:
  CallingThreads(int threads, const std::string& bytes)
      : bytes_(bytes), caller_ns_(static_cast<std::size_t>(threads)) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, t] { serve(static_cast<std::size_t>(t)); });
  }
  CallingThreads(const CallingThreads&) = delete;
  CallingThreads& operator=(const CallingThreads&) = delete;
  ~CallingThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ++round_;
    }
    woken_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Round run(Counter& counter, std::size_t count, clockid_t publisher) {
    counter.reset();
    count_ = count;
    ready_ = 0;
    done_ = 0;
    go_.store(false);
    {
      std::lock_guard lock(mutex_);
      ++round_;
    }
    woken_.notify_all();
    while (ready_.load() < threads_.size()) std::this_thread::yield();
    const double publisher_start = cpu_ns(publisher);
    const auto start = Clock::now();
    go_.store(true, std::memory_order_release);
    while (done_.load(std::memory_order_acquire) < threads_.size()) std::this_thread::yield();
    if (!counter.wait_for(count, std::chrono::seconds(120))) return {};
    const double n = static_cast<double>(count);
    double callers_total = 0;
    for (double ns : caller_ns_) callers_total += ns;
    return {n / std::chrono::duration<double>(Clock::now() - start).count(), callers_total / n,
            (cpu_ns(publisher) - publisher_start) / n};
  }

 private:
  void serve(std::size_t t) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        if (stopping_) return;
      }
      const std::size_t n = threads_.size();
      const std::size_t share = count_ / n + (t < count_ % n ? 1 : 0);
      ready_.fetch_add(1);
      while (!go_.load(std::memory_order_acquire)) {
      }
      const double before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t i = 0; i < share; ++i) call(bytes_);
      caller_ns_[t] = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  const std::string bytes_;
  std::vector<double> caller_ns_;
  std::size_t count_ = 0;  // written before a round wakes the threads, under the lock's ordering
  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> go_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t round_ = 0;           // under mutex_
  bool stopping_ = false;             // under mutex_
  std::vector<std::thread> threads_;  // last: the threads start once everything they use is there
};

Round run_raw(Counter& counter, natsConnection* nc, jsCtx* js, const std::string& subject,
              const std::vector<protobuf_messages::Bytes>& batches, std::size_t count,
              Heap heap = Heap::AsItIs) {
  counter.reset();
  const double caller_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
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
  const double caller_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  if (!counter.wait_for(count, std::chrono::seconds(120))) return {};
  settle(heap);
  const double n = static_cast<double>(count);
  return {n / std::chrono::duration<double>(Clock::now() - start).count(), (caller_end - caller_start) / n,
          0};
}

struct Summary {
  double min, median, max;
};
Summary summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void report(const char* lane, const std::vector<Round>& ours, const std::vector<Round>& raw) {
  std::vector<double> ours_rate, raw_rate, ratios, caller, publisher, raw_caller;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ours_rate.push_back(ours[i].rate);
    raw_rate.push_back(raw[i].rate);
    ratios.push_back(raw[i].rate > 0 ? ours[i].rate / raw[i].rate : 0);
    caller.push_back(ours[i].caller_ns);
    publisher.push_back(ours[i].publisher_ns);
    raw_caller.push_back(raw[i].caller_ns);
  }
  const Summary o = summary(ours_rate), r = summary(raw_rate), q = summary(ratios);
  std::printf("%-9s ours  min/median/max %9.0f %9.0f %9.0f results/s\n", lane, o.min, o.median, o.max);
  std::printf("%-9s raw   min/median/max %9.0f %9.0f %9.0f results/s\n", lane, r.min, r.median, r.max);
  std::printf("%-9s ratio min/median/max %8.1f%% %8.1f%% %8.1f%%\n", lane, 100 * q.min, 100 * q.median,
              100 * q.max);
  const Summary c = summary(caller), p = summary(publisher), rc = summary(raw_caller);
  std::printf(
      "%-9s CPU ns per result, ours calling thread %.0f / %.0f / %.0f, ours publisher thread "
      "%.0f / %.0f / %.0f, raw publishing thread %.0f / %.0f / %.0f\n",
      lane, c.min, c.median, c.max, p.min, p.median, p.max, rc.min, rc.median, rc.max);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  // "calls": only the calling thread alone, then stop.
  const bool calls_only = argc > 2 && std::string(argv[2]) == "calls";
  // Rounds of about 10 ms each, which the machine's noise moves by a third either way: nine of them give the
  // medians some footing, more give them more.
  const long rounds_asked = argc > 2 && !calls_only ? std::strtol(argv[2], nullptr, 10) : 9;
  if (rounds_asked < 1 || rounds_asked > 1000) {
    std::fprintf(stderr, "rounds must be 1 .. 1000\n");
    return 2;
  }
  const int rounds = static_cast<int>(rounds_asked);
  korva::testing::NatsServer server;
  // Ends the run without the destructors of the threads still at work (the publishers, the NATS client),
  // but with what the server's would do: a server left running holds its stream's memory until killed.
  const auto finish = [&server] {
    std::fflush(stdout);
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(server.dir(), ignored);
    std::_Exit(0);
  };
  // The subscriber's connection, and raw's own for publishing: ours publishes on a connection of its own
  // too, so neither shares its socket and its lock with the deliveries to the subscriber.
  natsConnection* nc = nullptr;
  natsConnection* raw_nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, server.url().c_str()) != NATS_OK ||
      natsConnection_ConnectTo(&raw_nc, server.url().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, raw_nc, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  {
    natsMsg* reply = nullptr;
    const std::string config =
        R"({"name":"JOBS","subjects":[")" + kJobData + R"("],"storage":"memory","max_msgs":2000})";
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
  auto [ft, fr] = publisher::make_element_queue(count + 1000);
  korvaprobe::MODULE_KEYS.push("korva.bench");
  korvaprobe::ARBITRATOR.set(korvaprobe::Arbitrator::create(jt, ft));
  const std::string sensor = sensor_result_bytes(9);
  const std::string check = check_result_bytes(21);
  // The calling thread alone, before the publishers run: calls into channels that nobody drains meanwhile.
  using Calls = void (*)(const std::string&, std::size_t);
  for (const auto& [name, bytes, calls] :
       {std::tuple<const char*, std::string, Calls>{"sensor result", sensor, sensor_calls},
        std::tuple<const char*, std::string, Calls>{"check result", check, check_calls}}) {
    std::vector<double> per_call;
    for (int round = 0; round < rounds; ++round) {
      const double before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      calls(bytes, count);
      per_call.push_back((cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before) / static_cast<double>(count));
      while (jr.try_recv() || fr.try_recv()) {
      }
    }
    const Summary c = summary(per_call);
    std::printf("callback alone, %s, nobody draining: CPU ns per call min/median/max %.0f / %.0f / %.0f\n",
                name, c.min, c.median, c.max);
  }
  if (calls_only) finish();
  auto work = asio::make_work_guard(io);
  publisher::Config config;
  config.retry_publication_delay = Duration::seconds(1);
  using publisher::byte_publisher::PackedBytesPublisher;
  auto job_publisher = PackedBytesPublisher::create(kJobData, config);
  auto fast_publisher = PackedBytesPublisher::create(kFastlane, config);
  const auto job_metrics = job_publisher.metrics();
  const auto fast_metrics = fast_publisher.metrics();
  asio::co_spawn(io,
                 PackedBytesPublisher::run(std::move(job_publisher),
                                           std::make_unique<korvaprobe::JobDataKind>(setup->client),
                                           std::move(jr), korvaprobe::first_connected(setup->events)),
                 asio::detached);
  asio::co_spawn(io,
                 PackedBytesPublisher::run(std::move(fast_publisher),
                                           std::make_unique<korvaprobe::FastlaneKind>(setup->client),
                                           std::move(fr), korvaprobe::first_connected(setup->events)),
                 asio::detached);
  std::thread runner([&io] { io.run(); });
  while (setup->client.connection_state() != korvaprobe::nats::ConnectionState::Connected)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto job_batches = batches_of(sensor, true, count);
  const auto fast_batches = batches_of(check, false, count);
  clockid_t publisher_clock{};
  pthread_getcpuclockid(runner.native_handle(), &publisher_clock);
  constexpr int kCallingThreads = 4;
  CallingThreads calling_threads(kCallingThreads, check);
  std::vector<Round> fast_ours, fast_raw, fast_threaded, fast_threaded_raw, job_ours, job_raw;
  // First the fast lane alone, round after round beside its raw peer; in the rounds below, every fast-lane
  // round but the first follows a job data round (which settles the heap it leaves, see settle()).
  std::vector<Round> alone_ours, alone_raw;
  // Each pair runs both sides, ours first in even rounds and raw first in odd ones, so that neither side
  // always follows the same kind of round (the server and the heap carry some of a round into the next).
  const auto pair = [](int round, std::vector<Round>& ours, const auto& run_ours_side,
                       std::vector<Round>& raw, const auto& run_raw_side) {
    if (round % 2 == 0) {
      ours.push_back(run_ours_side());
      raw.push_back(run_raw_side());
    } else {
      raw.push_back(run_raw_side());
      ours.push_back(run_ours_side());
    }
  };
  const auto fast_raw_side = [&] {
    return run_raw(fast_counter, raw_nc, nullptr, kFastlane, fast_batches, count);
  };
  for (int round = 0; round < rounds; ++round) {
    pair(
        round, alone_ours, [&] { return run_ours(fast_counter, check, count, publisher_clock); }, alone_raw,
        fast_raw_side);
  }
  for (int round = 0; round < rounds; ++round) {
    pair(
        round, fast_ours, [&] { return run_ours(fast_counter, check, count, publisher_clock); }, fast_raw,
        fast_raw_side);
    pair(
        round, fast_threaded, [&] { return calling_threads.run(fast_counter, count, publisher_clock); },
        fast_threaded_raw, fast_raw_side);
    pair(
        round, job_ours, [&] { return run_ours(job_counter, sensor, count, publisher_clock, Heap::Settled); },
        job_raw,
        [&] { return run_raw(job_counter, raw_nc, js, kJobData, job_batches, count, Heap::Settled); });
  }
  std::printf("%zu results per round, %d rounds, ours and raw alternating (ours first in even rounds)\n",
              count, rounds);
  report("fast lane", fast_ours, fast_raw);
  std::printf("fast lane, its rounds back to back (no job data round between them):\n");
  report("fast b2b", alone_ours, alone_raw);
  std::printf("fast lane, %d calling threads (raw: one publishing thread, as above):\n", kCallingThreads);
  report("fast 4thr", fast_threaded, fast_threaded_raw);
  report("job data", job_ours, job_raw);
  for (const auto& [lane, metrics] :
       {std::pair{"fast lane", fast_metrics.get()}, std::pair{"job data", job_metrics.get()}}) {
    std::printf("%-9s ours: %.1f results per published batch on average\n", lane,
                static_cast<double>(metrics.transmitted_messages) /
                    std::max<std::uint32_t>(1, metrics.transmitted_packages));
  }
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
  finish();
}
