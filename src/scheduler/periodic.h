#pragma once

// Periodic jobs grouped by monitored host, and Quelm, the algorithm that spreads them over the one-second
// ticks of the scheduler: the jobs of one host are spaced by the inverse of the host's total scan rate (never
// closer than 1 s, never further apart than 5 s), each further host starts 7 ticks later, and a job is due on
// a tick when the tick counter modulo its interval equals its offset (`action_index`).
//
//   Periodic periodic;
//   periodic.add("10.0.0.1", Job{42, 60});
//   Quelm quelm{99};
//   quelm.assign_offsets(periodic);                    // after jobs were added
//   std::vector<std::int32_t> due = quelm.due_jobs(periodic);   // advances the counter
//
// Hosts are visited in the order of a hash map seeded at random once per process, the same order for both
// operations while the map is unchanged. Counters are unsigned 64-bit and wrap. A job with an interval of 0
// (no producer makes one) is never due and does not count towards its host's rate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korva::scheduler {

struct Job {
  std::int32_t id = 0;
  // Whole seconds.
  std::uint64_t interval = 0;
  std::uint64_t action_index = 0;
};

// "Job { id: 42, action_index: 40 }".
std::string job_debug(const Job& job);

// A string hash mixed with a seed drawn once per process.
struct HostHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view host) const noexcept;
};

class Periodic {
 public:
  using Hosts = std::unordered_map<std::string, std::vector<Job>, HostHash, std::equal_to<>>;

  Periodic() = default;
  // Not copied: the index would point into the other object's hosts. A move keeps the map's nodes.
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  Periodic(Periodic&&) = default;
  Periodic& operator=(Periodic&&) = default;

  // Appends the job to the host's list, or replaces in place the job of that host with the same id; a job
  // with that id listed under another host is removed from there, so each id is listed once.
  void add(std::string host, Job job);
  // Removes the job with this id by moving the last job of its list into its place; a host left without jobs
  // is removed.
  std::optional<Job> remove(std::int32_t id);
  void clear() {
    hosts_.clear();
    host_of_.clear();
  }

  const Hosts& hosts() const { return hosts_; }
  std::size_t job_count() const;

  // "Periodic({\"host\": [Job { id: 1, action_index: 0 }]})".
  std::string debug() const;

 private:
  friend struct Quelm;
  // Takes the job with this id out of that host's list, and the host out of the map when it is left empty.
  std::optional<Job> erase_job(Hosts::iterator host, std::int32_t id);
  Hosts hosts_;
  // The host each job is listed under, by id: its key in hosts_ (a map node stays where it is while its
  // host is listed), so that adding and removing a job looks at its own host alone, whatever the number of
  // jobs and hosts.
  std::unordered_map<std::int32_t, const std::string*> host_of_;
};

struct Quelm {
  // Ticks handled so far.
  std::uint64_t action_counter = 0;

  // Sets the offset of every job of every host; existing offsets are not kept.
  void assign_offsets(Periodic& periodic) const;
  // The ids of the jobs due on this tick, hosts in map order and each host's jobs in list order; advances
  // the counter by one.
  std::vector<std::int32_t> due_jobs(const Periodic& periodic);

  // "Quelm { action_counter: 99 }".
  std::string debug() const;
};

}  // namespace korva::scheduler
