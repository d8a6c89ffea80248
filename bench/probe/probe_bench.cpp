// The whole probe as a process, against a real nats-server, with the well-behaved test module:
//   - start: the wall time from starting the process until its first answer to an information request
//     (the core asks every millisecond from before the start; nats-server answers "no responders" until
//     the probe has subscribed), and the CPU time the probe used by then;
//   - idle: the resident memory (VmRSS) and thread count 3 s after that first answer;
//   - jobs: the resident memory 15 s after `jobs` periodic ping jobs (interval one hour, so few scans run)
//     were created by the core and the momo source reported them all as instances (by then the blocking
//     threads the burst of creations started have retired); bytes per job is (RSS with jobs - idle RSS) /
//     jobs. Where the memory lies is printed beside each figure.
// Beside the idle figure, as its peer: a program that maps the same shared libraries and does nothing
// (bench_probe_library_floor), started in the same repetition.
// Each repetition starts a fresh server and a fresh probe with default settings apart from its id, the
// NATS URL, the momo directory and a free endpoint port. Figures are printed per repetition and as
// min / median / max.
//
// Usage: bench_probe [repetitions (5)] [jobs (100000)] [probe binary (the one built with this benchmark)]

#include <dlfcn.h>
#include <httplib.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/test_modules.h"
#include "qel_crypto/key_pair.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "tools/probe_process.h"
#include "tools/test_core.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kJobInterval = 3600;

struct Figures {
  double min = 0, median = 0, max = 0;
};

Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// A field of /proc/<pid>/status in its own unit (kB for the memory fields), or -1.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// Where the resident memory of a process lies (kB): file pages, anonymous pages, thread stacks (an anonymous
// mapping right after a 4 kB guard), malloc arena heaps (64 MiB aligned), the rest; and the proportional
// set size, which shares each library page among the processes that map it.
struct Breakdown {
  long rss = 0, file = 0, anon = 0, pss = 0;
  long stacks = 0, stack_kb = 0, arenas = 0, arena_kb = 0;
  // Resident kB of each mapped file.
  std::map<std::string, long> files;
};

Breakdown breakdown(pid_t pid) {
  Breakdown b;
  b.rss = status_field(pid, "VmRSS");
  b.file = status_field(pid, "RssFile");
  b.anon = status_field(pid, "RssAnon");
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) b.pss = std::strtol(line.c_str() + 4, nullptr, 10);
  }
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  unsigned long previous_end = 0, previous_size = 0;
  bool previous_guard = false, anonymous = false, stack = false, arena = false;
  std::string file;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    char device[16] = {};
    unsigned long inode = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu %n", &start, &end, perms, &offset, device, &inode,
                    &name_at) >= 6) {
      const bool unnamed =
          name_at == 0 || line.find_first_not_of(' ', static_cast<std::size_t>(name_at)) == std::string::npos;
      anonymous = inode == 0 && unnamed && std::string(perms) == "rw-p";
      stack = anonymous && previous_guard && previous_end == start && previous_size == 4096;
      arena = anonymous && !stack && start % (64ul << 20) == 0;
      b.stacks += stack;
      b.arenas += arena;
      file = inode != 0 && !unnamed ? line.substr(static_cast<std::size_t>(name_at)) : std::string();
      previous_guard = std::string(perms) == "---p";
      previous_end = end;
      previous_size = end - start;
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::strtol(line.c_str() + 4, nullptr, 10);
      if (stack || arena) (stack ? b.stack_kb : b.arena_kb) += kb;
      if (!file.empty()) b.files[std::filesystem::path(file).filename().string()] += kb;
    }
  }
  return b;
}

std::string describe(const Breakdown& b) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      "RSS %ld kB = file %ld + anon %ld (%ld thread stacks %ld kB, %ld arena heaps %ld kB), PSS %ld kB",
      b.rss, b.file, b.anon, b.stacks, b.stack_kb, b.arenas, b.arena_kb, b.pss);
  return text;
}

// The mapped files holding the most resident memory, largest first: "name kB, ...".
std::string largest_files(const Breakdown& b, std::size_t count) {
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kb] : b.files) sorted.emplace_back(kb, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string text;
  for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i) {
    text += (i ? ", " : "") + sorted[i].second + " " + std::to_string(sorted[i].first);
  }
  return text;
}

// The CPU time of a process so far (ms), threads that have ended included (the key generation's racers),
// from /proc/<pid>/stat (user and system time, in clock ticks).
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces: state is field 3,
  // utime 14 and stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of this process so far (ms): the key generation runs on several threads.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The momo source's instance count from the endpoint's metrics, or none.
std::optional<std::int64_t> instance_count(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto response = client.Get("/v1/metrics");
  if (!response || response->status != 200) return std::nullopt;
  const auto json = nlohmann::json::parse(response->body, nullptr, false);
  const auto* momos = json.contains("momos") ? &json["momos"] : nullptr;
  if (momos == nullptr || !momos->contains("instance_count")) return std::nullopt;
  return (*momos)["instance_count"].get<std::int64_t>();
}

// The heap the good test module itself keeps per created instance (it records every call with its request),
// measured in this process: `jobs` calls of its CreateSensorInstance with the request the probe hands it for
// the jobs the core creates (the job's settings and name, encoded as a SensorDataMessage).
double module_bytes_per_job(std::int32_t jobs) {
  void* library = dlopen(korva::testing::test_module_library("good").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return -1;
  using Create = std::int32_t (*)(std::int32_t, const std::uint8_t*, std::size_t);
  auto create = reinterpret_cast<Create>(dlsym(library, "CreateSensorInstance"));
  if (create == nullptr) return -1;
  const auto before = mallinfo2();
  for (std::int32_t job = 1; job <= jobs; ++job) {
    zephon::SensorDataMessage data;
    (*data.mutable_settings())["sensorkind"] = "korva.good.ping";
    (*data.mutable_settings())["host"] = "127.0.0.1";
    data.set_name("standin sensor " + std::to_string(job));
    const std::string request = data.SerializeAsString();
    create(job, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  }
  const auto after = mallinfo2();
  // The library stays loaded: its record is never freed anyway.
  return static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / jobs;
}

struct Repetition {
  Breakdown floor;
  double keygen_ms = 0;
  double keygen_cpu_ms = 0;
  double start_ms = 0;
  double start_cpu_ms = 0;
  Breakdown idle;
  long idle_threads = 0;
  Breakdown burst;
  long burst_threads = 0;
  Breakdown with_jobs;
  long jobs_threads = 0;
  double create_s = 0;
  double bytes_per_job = 0;
  int exit_code = 0;
};

std::optional<Repetition> repetition(const std::string& probe_binary, std::int32_t jobs) {
  korva::testing::NatsServer server;
  korva::testing::TempDir dir;
  korva::testing::install_test_module(dir.path() / "momo", "good");
  const std::string id = "3b0f4e8c-4a57-4c6e-9d1a-5e2f7c3b1a90";
  korva::test_core::TestCore core(server.url(), id);
  if (!core.connected()) return std::fprintf(stderr, "core: %s\n", core.error().c_str()), std::nullopt;
  if (auto failed = core.add_job_data_stream("JOBDATA"); !failed.empty()) {
    return std::fprintf(stderr, "stream: %s\n", failed.c_str()), std::nullopt;
  }
  const int port = korva::testing::free_loopback_port();
  const std::filesystem::path log = dir.path() / "probe.log";

  Repetition r;
  {
    korva::test_core::ProbeProcess floor(KORVA_LIBRARY_FLOOR, {}, dir.path() / "floor.log");
    if (!floor.wait_for("ready", 60s))
      return std::fprintf(stderr, "the library floor did not start\n"), std::nullopt;
    r.floor = breakdown(floor.pid());
  }
  // The probe makes its RSA key pair before it subscribes; the same generation here (racing on several
  // threads), just before the start.
  const auto generating = Clock::now();
  const double generating_cpu = process_cpu_ms();
  if (!korva::qel_crypto::KeyPair::generate()) return std::fprintf(stderr, "key pair failed\n"), std::nullopt;
  r.keygen_ms = std::chrono::duration<double, std::milli>(Clock::now() - generating).count();
  r.keygen_cpu_ms = process_cpu_ms() - generating_cpu;
  const auto started = Clock::now();
  korva::test_core::ProbeProcess probe(
      probe_binary,
      {"--id", id, "--nats-url", server.url(), "--momo-dir", (dir.path() / "momo").string(),
       "--observability-port", std::to_string(port)},
      log);
  if (probe.pid() < 0) return std::fprintf(stderr, "spawn failed\n"), std::nullopt;
  zephon::ProbeInfoReply info;
  while (!core.request_info(5, info).empty()) {
    if (Clock::now() - started > 30s)
      return std::fprintf(stderr, "no info reply, see %s\n", log.c_str()), std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  r.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  r.start_cpu_ms = cpu_ms(probe.pid());

  std::this_thread::sleep_for(3s);
  r.idle = breakdown(probe.pid());
  r.idle_threads = status_field(probe.pid(), "Threads");

  const auto creating = Clock::now();
  if (auto failed = core.create_sensor_jobs(1, jobs, "korva.good.ping", kJobInterval, 1000);
      !failed.empty()) {
    return std::fprintf(stderr, "create: %s\n", failed.c_str()), std::nullopt;
  }
  // The replies come before the instances exist: wait until the momo source holds them all.
  for (;;) {
    const auto count = instance_count(port);
    if (count && *count >= jobs) break;
    if (Clock::now() - creating > 120s) {
      return std::fprintf(stderr, "instances: %lld of %d\n", static_cast<long long>(count.value_or(-1)),
                          jobs),
             std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  r.create_s = std::chrono::duration<double>(Clock::now() - creating).count();
  r.burst = breakdown(probe.pid());
  r.burst_threads = status_field(probe.pid(), "Threads");
  // The blocking threads the burst of creations started retire after 10 s idle.
  std::this_thread::sleep_for(15s);
  r.with_jobs = breakdown(probe.pid());
  r.jobs_threads = status_field(probe.pid(), "Threads");
  r.bytes_per_job = static_cast<double>(r.with_jobs.rss - r.idle.rss) * 1024.0 / jobs;
  probe.signal(SIGTERM);
  r.exit_code = probe.wait_exit(30s);
  return r;
}

void print(const char* what, const std::vector<double>& values, const char* unit) {
  const Figures f = figures(values);
  std::printf("%-28s min %9.1f  median %9.1f  max %9.1f  %s\n", what, f.min, f.median, f.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::int32_t jobs = argc > 2 ? std::atoi(argv[2]) : 100000;
  const std::string probe_binary = argc > 3 ? argv[3] : KORVA_PROBE_BINARY;
  if (repetitions < 1 || jobs < 1)
    return std::fprintf(stderr, "usage: bench_probe [repetitions] [jobs] [probe binary]\n"), 2;

  std::vector<double> floor, keygen, keygen_cpu, start_cpu, start, idle, with_jobs, per_job, create;
  for (int i = 0; i < repetitions; ++i) {
    const auto r = repetition(probe_binary, jobs);
    if (!r) return 1;
    std::printf(
        "run %d: key pair %.1f ms (CPU %.1f ms); first info reply %.1f ms (CPU %.1f ms); created %d jobs in "
        "%.1f s; %.0f bytes per job; "
        "exit %d\n",
        i + 1, r->keygen_ms, r->keygen_cpu_ms, r->start_ms, r->start_cpu_ms, jobs, r->create_s,
        r->bytes_per_job, r->exit_code);
    std::printf("  libraries: %s\n", describe(r->floor).c_str());
    std::printf("    largest files (kB): %s\n", largest_files(r->floor, 8).c_str());
    std::printf("  idle:      %ld threads, %s\n", r->idle_threads, describe(r->idle).c_str());
    std::printf("    largest files (kB): %s\n", largest_files(r->idle, 8).c_str());
    std::printf("  created:   %ld threads, %s\n", r->burst_threads, describe(r->burst).c_str());
    std::printf("  15 s on:   %ld threads, %s\n", r->jobs_threads, describe(r->with_jobs).c_str());
    std::fflush(stdout);
    floor.push_back(r->floor.rss / 1024.0);
    start.push_back(r->start_ms);
    keygen.push_back(r->keygen_ms);
    keygen_cpu.push_back(r->keygen_cpu_ms);
    start_cpu.push_back(r->start_cpu_ms);
    idle.push_back(r->idle.rss / 1024.0);
    with_jobs.push_back(r->with_jobs.rss / 1024.0);
    per_job.push_back(r->bytes_per_job);
    create.push_back(r->create_s);
  }
  print("first info reply", start, "ms");
  print("  CPU time of the probe", start_cpu, "ms");
  print("RSA-2048 key pair alone", keygen, "ms");
  print("  its CPU time", keygen_cpu, "ms");
  print("idle RSS", idle, "MiB");
  print("RSS of the libraries alone", floor, "MiB");
  print("RSS with jobs", with_jobs, "MiB");
  print("bytes per job", per_job, "B");
  print("creating jobs", create, "s");
  std::printf("of which the test module's own record of each create call: %.0f bytes per job\n",
              module_bytes_per_job(jobs));
  return 0;
}
