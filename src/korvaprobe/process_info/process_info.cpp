#include "korvaprobe/process_info/process_info.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "korvaprobe/monitoring_endpoint/json_number.h"
#include "runtime/time.h"

namespace korva::korvaprobe::process_info {
namespace {

constexpr auto kRefreshPeriod = std::chrono::seconds(10);

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // /proc/self/stat is one line of a few hundred bytes; the cap keeps a strange kernel from feeding more.
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

unsigned online_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace

std::optional<ProcessSample> sample_own_process() {
  const auto stat = read_small_file("/proc/self/stat");
  const auto statm = read_small_file("/proc/self/statm");
  const auto uptime = read_small_file("/proc/uptime");
  if (!stat || !statm || !uptime) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses; the fields start after the last ')'.
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  std::uint64_t starttime = 0;
  // Field 22 of proc(5) is the start time in clock ticks after boot; field 3 (the state) comes first.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index < 22) continue;
    try {
      starttime = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::uint64_t size_pages = 0, resident_pages = 0;
  if (!(std::istringstream(*statm) >> size_pages >> resident_pages)) return std::nullopt;
  // The CPU time comes from the clock rather than from the stat fields, which an emulator may not fill in.
  timespec cpu{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) != 0) return std::nullopt;

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double system_up = std::strtod(uptime->c_str(), nullptr);
  ProcessSample sample;
  sample.cpu_seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  sample.running_seconds = std::max(0.0, system_up - static_cast<double>(starttime) / ticks);
  sample.resident_bytes = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return sample;
}

float cpu_load(double cpu_seconds, double wall_seconds, unsigned cpus) {
  const double percent_of_one_cpu = wall_seconds > 0 ? cpu_seconds / wall_seconds * 100.0 : 0.0;
  return static_cast<float>(percent_of_one_cpu / static_cast<double>(cpus));
}

namespace metrics {

nlohmann::ordered_json Metrics::schema() {
  nlohmann::ordered_json properties;
  properties["cpu.load"] = {{"type", "number"},
                            {"format", "float"},
                            {"description", "The CPU load of the current process in `%`."}};
  properties["memory.usage"] = {{"type", "integer"},
                                {"format", "uint"},
                                {"minimum", 0},
                                {"description", "The memory the current process has allocated in `bytes`."}};
  properties["runtime"] = {{"type", "integer"},
                           {"format", "uint64"},
                           {"minimum", 0},
                           {"description", "Time the process is running in `seconds`."}};
  nlohmann::ordered_json schema;
  schema["description"] =
      "An object that provides the actual metrics of the process.\n\nThis includes the cpu load, memory "
      "usage "
      "and for how long the process is running.";
  schema["type"] = "object";
  // "cpu.load" is left out of the JSON when the load is not finite.
  schema["required"] = {"memory.usage", "runtime"};
  schema["properties"] = std::move(properties);
  return schema;
}

nlohmann::json Metrics::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (auto load = monitoring_endpoint::json_float(cpu_load)) out["cpu.load"] = std::move(*load);
  out["memory.usage"] = static_cast<std::uint64_t>(memory_usage);
  out["runtime"] = runtime;
  return out;
}

}  // namespace metrics

ProcessInfo::ProcessInfo(unsigned cpus, runtime::WatchSender<metrics::Metrics> sender)
    : cpus_(cpus), sender_(std::move(sender)) {}

ProcessInfo ProcessInfo::create() {
  auto [tx, rx] = runtime::make_watch<metrics::Metrics>(metrics::Metrics{});
  return ProcessInfo(online_cpus(), std::move(tx));
}

void ProcessInfo::refresh() {
  const auto now = sample_own_process();
  // The own process is always listed in /proc; if it cannot be read the last record stays, with a new
  // version.
  metrics::Metrics& record = current_;
  if (now) {
    const double cpu = now->cpu_seconds - (previous_ ? previous_->cpu_seconds : 0.0);
    const double wall = now->running_seconds - (previous_ ? previous_->running_seconds : 0.0);
    record.cpu_load = cpu_load(cpu, wall, cpus_);
    // Pointer width: on a 32-bit target the low 32 bits, as the record defines.
    record.memory_usage = static_cast<std::size_t>(now->resident_bytes);
    record.runtime = static_cast<std::uint64_t>(now->running_seconds);
    previous_ = now;
  }
  sender_.send(record);
}

asio::awaitable<void> ProcessInfo::run(ProcessInfo self) {
  runtime::Interval interval(kRefreshPeriod);
  for (;;) {
    co_await interval.tick();
    self.refresh();
  }
}

}  // namespace korva::korvaprobe::process_info
