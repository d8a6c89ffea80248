// core_standin: plays the core server for one probe. It creates the job data stream, negotiates session
// protocol 5 with the probe's information request, creates one periodic sensor job and prints every result
// entry that arrives on the job data and fast lane subjects, until SIGINT or SIGTERM.
//
//   core_standin <nats url> <probe id> [sensorkind (korva.good.ping)] [interval seconds (1)]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/test_core.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

int fail(const std::string& what) {
  std::fprintf(stderr, "core_standin: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    return fail("usage: core_standin <nats url> <probe id> [sensorkind] [interval seconds]");
  }
  const std::string probe_id = argv[2];
  const std::string sensorkind = argc > 3 ? argv[3] : "korva.good.ping";
  const std::uint64_t interval = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);

  korva::test_core::TestCore core(argv[1], probe_id);
  if (!core.connected()) return fail(core.error());
  if (auto failed = core.add_job_data_stream("JOBDATA"); !failed.empty()) return fail(failed);
  if (auto failed = core.subscribe_results(); !failed.empty()) return fail(failed);

  // The probe may still be starting: ask for about half a minute until it answers.
  zephon::ProbeInfoReply info;
  std::string failed = core.request_info(5, info);
  for (int attempt = 0; attempt < 150 && !stop_requested && !failed.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    failed = core.request_info(5, info);
  }
  if (!failed.empty()) return fail("information request: " + failed);
  std::printf("probe %s (%s) accepted session protocol 5\n", info.probe_id().c_str(), info.name().c_str());

  zephon::CreateJobReply created;
  if (auto err = core.create_sensor_job(1, sensorkind, interval, created); !err.empty()) return fail(err);
  std::printf("create sensor1 (%s, every %llu s): %s\n", sensorkind.c_str(),
              static_cast<unsigned long long>(interval), created.ShortDebugString().c_str());
  std::fflush(stdout);

  while (!stop_requested) {
    auto entry = core.next_entry(std::chrono::milliseconds(200));
    if (!entry) continue;
    std::printf("%s job %d: %s\n", entry->subject.c_str(), entry->job_id,
                entry->data.ShortDebugString().c_str());
    std::fflush(stdout);
  }
  const auto stored = core.stream_messages("JOBDATA");
  if (stored) std::printf("stream JOBDATA holds %llu messages\n", static_cast<unsigned long long>(*stored));
  return 0;
}
