/*
 * Keeps periodic jobs grouped by host and picks those due at each step of a counter. Jobs sit in
 * one list per host, while a second map leads from a job id to its host's key, so both must change
 * together. A job is due when the counter modulo its interval equals its action_index. Adding a
 * job stores the index it came with; assign_offsets computes indexes that spread a host's jobs
 * out, and due_jobs reads them and advances the counter.
 */
#include "scheduler/periodic.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "protobuf_messages/debug_text.h"
#include "qel_logger/event.h"

namespace korva::scheduler {
namespace {

constexpr double kMinSpacing = 1.0;
constexpr double kMaxSpacing = 5.0;
constexpr std::uint64_t kHostOffset = 7;

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// The final mix of splitmix64: every input bit moves every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Truncation toward zero with saturation: negative or NaN gives 0, beyond the range the largest value.
std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Adds up the jobs' rates and inverts the sum: four jobs of interval 8 give 0.5 and so a spacing
// of 2. With no interval set, 1.0 / 0.0 is infinite and the clamp yields 5.
double spacing_of(const std::vector<Job>& jobs) {
  double rate = 0.0;
  for (const Job& job : jobs) {
    if (job.interval != 0) rate += 1.0 / static_cast<double>(job.interval);
  }
  return std::clamp(1.0 / rate, kMinSpacing, kMaxSpacing);
}

}  // namespace

std::string job_debug(const Job& job) {
  return "Job { id: " + std::to_string(job.id) + ", action_index: " + std::to_string(job.action_index) + " }";
}

std::size_t HostHash::operator()(std::string_view host) const noexcept {
  return static_cast<std::size_t>(mix(std::hash<std::string_view>{}(host) ^ process_seed()));
}

void Periodic::add(std::string host, Job job) {
  // A job runs under one host: created again under another, it moves there, or its delete would leave the
  // old listing scanning an instance that is gone.
  if (const auto listed = host_of_.find(job.id); listed != host_of_.end() && *listed->second != host) {
    erase_job(hosts_.find(*listed->second), job.id);
  }
  const auto [at, inserted] = hosts_.try_emplace(std::move(host));
  auto& jobs = at->second;
  const auto same = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == job.id; });
  if (same != jobs.end()) {
    *same = job;
  } else {
    jobs.push_back(job);
  }
  // Points at the key inside hosts_, which must keep its address while the entry lives.
  host_of_[job.id] = &at->first;
}

std::optional<Job> Periodic::remove(std::int32_t id) {
  const auto listed = host_of_.find(id);
  if (listed == host_of_.end()) return std::nullopt;
  return erase_job(hosts_.find(*listed->second), id);
}

std::optional<Job> Periodic::erase_job(Hosts::iterator host, std::int32_t id) {
  auto& jobs = host->second;
  const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  if (found == jobs.end()) return std::nullopt;
  // Copied first, as the last job then takes over its slot; the order of the list is not kept.
  const Job removed = *found;
  *found = jobs.back();
  jobs.pop_back();
  // Must go before the host is erased, since this entry points at that host's key.
  host_of_.erase(id);
  if (jobs.empty()) {
    KORVA_TRACE("scheduler::periodic", "Pruning job-less host from scheduler", {"host", host->first});
    hosts_.erase(host);
  }
  return removed;
}

std::size_t Periodic::job_count() const {
  std::size_t n = 0;
  for (const auto& [host, jobs] : hosts_) n += jobs.size();
  return n;
}

std::string Periodic::debug() const {
  std::string out = "Periodic({";
  bool first_host = true;
  for (const auto& [host, jobs] : hosts_) {
    if (!first_host) out += ", ";
    first_host = false;
    out += protobuf_messages::debug_quoted(host) + ": [";
    for (std::size_t i = 0; i < jobs.size(); ++i) out += (i == 0 ? "" : ", ") + job_debug(jobs[i]);
    out += "]";
  }
  return out + "})";
}

// At counter 9 the base is 10, so two jobs of interval 10 on the first host get spacing 5 and
// indexes 0 and 5, due at counts 10 and 15; the next host starts from 17.
void Quelm::assign_offsets(Periodic& periodic) const {
  const std::uint64_t base = action_counter + 1;
  std::uint64_t h = 0;
  for (auto& [host, jobs] : periodic.hosts_) {
    const double spacing = spacing_of(jobs);
    const std::uint64_t host_base = base + kHostOffset * h;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      Job& job = jobs[j];
      // Such a job is never due, and a modulo by 0 is undefined; it still uses up a position j.
      if (job.interval == 0) continue;
      const std::uint64_t shift = saturating_u64(spacing * static_cast<double>(j));
      job.action_index = (host_base + shift) % job.interval;
    }
    ++h;
  }
}

std::vector<std::int32_t> Quelm::due_jobs(const Periodic& periodic) {
  const std::uint64_t t = action_counter;
  std::vector<std::int32_t> due;
  for (const auto& [host, jobs] : periodic.hosts_) {
    for (const Job& job : jobs) {
      if (job.interval != 0 && t % job.interval == job.action_index) due.push_back(job.id);
    }
  }
  // Advances even when nothing is due: each call is one step of the schedule.
  action_counter = t + 1;
  return due;
}

std::string Quelm::debug() const {
  return "Quelm { action_counter: " + std::to_string(action_counter) + " }";
}

}  // namespace korva::scheduler
