// The korvaprobe binary as a whole, against a real nats-server and the test modules, driven by the test core:
// results of the jobs the core creates arrive on their subjects and show in the endpoint's metrics,
// termination signals stop the probe in order (also with every task on the main thread), a server that
// appears late is connected, a server outage loses no job data, a start that cannot go on or hanging module
// calls end the process with their exit codes, a disabled endpoint opens no port, and the largest durations
// and counts the configuration takes leave the probe working.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/test_modules.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "tools/probe_process.h"
#include "tools/test_core.h"

namespace {

using korva::test_core::Entry;
using korva::test_core::ProbeProcess;
using korva::test_core::TestCore;
using korva::testing::NatsServer;
using korva::testing::NatsServerOptions;
using korva::testing::TempDir;
using namespace std::chrono_literals;

const std::filesystem::path kProgram = std::filesystem::path(KORVA_BUILD_DIR) / "korvaprobe";
// Generous: the sanitized program starts slowly on a loaded machine.
constexpr auto kPatience = 60s;

const std::string kSignalLine = "korvaprobe: Received termination signal, shutting down korvaprobe v3.6.1";
const std::string kShutdownLine = "momo_source: Shutting down remaining momo operations: ";

std::string probe_id(int n) { return "5a6f8c2e-1b3d-4e7f-9a0b-c1d2e3f405" + std::to_string(10 + n); }
std::string simple_id(std::string id) {
  std::erase(id, '-');
  return id;
}

// The options every probe here runs with: scans due at once (no random delay), the HTTP endpoint on a port of
// its own (tests run in parallel).
std::vector<std::string> probe_args(const std::string& id, const std::string& url,
                                    const std::filesystem::path& momo, int endpoint_port,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--id",
                                id,
                                "--nats-url",
                                url,
                                "--momo-dir",
                                momo.string(),
                                "--max-scheduling-delay",
                                "0",
                                "--observability-port",
                                std::to_string(endpoint_port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A momo directory under `dir` holding the one test module `module`.
std::filesystem::path momo_with(const TempDir& dir, const std::string& module) {
  const std::filesystem::path momo = dir.path() / "momo";
  korva::testing::install_test_module(momo, module);
  return momo;
}

// Asks the probe for its information with session protocol 5 until it answers or ends.
std::string negotiate(TestCore& core, ProbeProcess& probe) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  zephon::ProbeInfoReply info;
  std::string failed = core.request_info(5, info);
  while (!failed.empty() && probe.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    failed = core.request_info(5, info);
  }
  return failed;
}

// The first entry that arrives and satisfies `wanted`; the others are passed over.
std::optional<Entry> wait_for_entry(TestCore& core, const std::function<bool(const Entry&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto entry = core.next_entry(200ms);
    if (entry && wanted(*entry)) return entry;
  }
  return std::nullopt;
}

std::string create(TestCore& core, const std::string& category, std::int32_t job, const std::string& kind,
                   std::uint64_t interval_s = 0) {
  zephon::CreateJobReply reply;
  if (auto failed = core.create_job(category, job, kind, interval_s, reply); !failed.empty()) return failed;
  if (!reply.has_ok()) return "refused: " + reply.ShortDebugString();
  return {};
}

// A probe with one test module, started against a server URL, and a test core for it.
struct Session {
  Session(const std::string& server_url, int n, const std::string& module = "good",
          std::vector<std::string> more = {})
      : id(probe_id(n)),
        url(server_url),
        stream("JOBDATA" + std::to_string(n)),
        endpoint_port(korva::testing::free_loopback_port()),
        probe(kProgram, probe_args(id, url, momo_with(dir, module), endpoint_port, std::move(more)),
              dir.path() / "probe.log") {}

  // Connects the test core, makes the probe's job data stream, subscribes to both result subjects and
  // negotiates session protocol 5; empty on success, else why not.
  std::string open() {
    core = std::make_unique<TestCore>(url, id);
    if (!core->connected()) return core->error();
    if (auto failed = core->add_job_data_stream(stream); !failed.empty()) return failed;
    if (auto failed = core->subscribe_results(); !failed.empty()) return failed;
    return negotiate(*core, probe);
  }

  TempDir dir;
  std::string id;
  std::string url;
  std::string stream;
  int endpoint_port;
  ProbeProcess probe;
  std::unique_ptr<TestCore> core;
};

std::string data_subject(const std::string& id) { return "probe." + simple_id(id) + ".jobs.data"; }
std::string fastlane_subject(const std::string& id) { return "probe." + simple_id(id) + ".fastlane"; }

TEST(WholeProbe, SensorResultsReachTheJobDataStreamAndMetaScanAndCheckResultsTheFastLane) {
  NatsServer server;
  Session s(server.url(), 0);
  ASSERT_EQ(s.open(), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "sensor", 7, "korva.good.ping", 1), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "meta", 8, "korva.good.discover"), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "check", 9, "korva.good.reach"), "") << s.probe.log();

  bool sensor = false, meta = false, check = false;
  const auto all_seen = wait_for_entry(*s.core, [&](const Entry& e) {
    if (e.subject == data_subject(s.id) && e.job_id == 7 && e.data.has_sensor_result()) {
      EXPECT_EQ(e.data.sensor_result().sensor_id(), 7);
      // The module's "#:" text is qualified with its key; the probe gives the result its time.
      EXPECT_EQ(e.data.sensor_result().message(), "scan ok #:korva.good.ping");
      EXPECT_GT(e.data.sensor_result().timestamp(), 0);
      EXPECT_FALSE(e.data.time().empty());
      sensor = true;
    }
    if (e.subject == fastlane_subject(s.id) && e.job_id == 8 && e.data.has_meta_result()) meta = true;
    if (e.subject == fastlane_subject(s.id) && e.job_id == 9 && e.data.has_check_result()) {
      EXPECT_EQ(e.data.check_result().check_id(), 9);
      EXPECT_TRUE(e.data.check_result().success());
      check = true;
    }
    return sensor && meta && check;
  });
  ASSERT_TRUE(all_seen) << "sensor " << sensor << " meta " << meta << " check " << check << "\n"
                        << s.probe.log();

  // The job data went through the stream, which keeps it; meta-scan and check results did not.
  const auto stored = s.core->stream_entries(s.stream);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::any_of(stored->begin(), stored->end(),
                          [](const Entry& e) { return e.job_id == 7 && e.data.has_sensor_result(); }));
  EXPECT_TRUE(std::none_of(stored->begin(), stored->end(), [](const Entry& e) { return e.job_id != 7; }));

  // The endpoint shows each producer's metrics under its own name: the fast lane carried the meta-scan and
  // check results alone, the job data every scan, and the instances of the one-off jobs are gone.
  httplib::Client endpoint("127.0.0.1", s.endpoint_port);
  nlohmann::json metrics;
  const auto settled = [&] {
    auto response = endpoint.Get("/v1/metrics");
    if (!response || response->status != 200) return false;
    metrics = nlohmann::json::parse(response->body, nullptr, false);
    return metrics.is_object() && metrics["fastlane_publisher"]["transmitted_messages"] == 2 &&
           metrics["job_publisher"]["transmitted_messages"] >= 3 &&
           metrics["scheduler"]["sensor.scan.count"] >= 3 && metrics["momos"]["instance_count"] == 1;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(settled()) << metrics.dump();
  auto docs = endpoint.Get("/docs");
  ASSERT_TRUE(docs);
  EXPECT_NE(docs->body.find(R"("info":{"title":"Vallix Probe for Korva","version":"3.6.1"})"),
            std::string::npos);
}

// Whether each step occurs in the log after the step before it; a step of several texts is found at the
// first of them that occurs there.
bool in_order(const std::string& log, const std::vector<std::vector<std::string>>& texts) {
  std::size_t from = 0;
  for (const auto& alternatives : texts) {
    std::size_t found = std::string::npos;
    for (const std::string& text : alternatives) found = std::min(found, log.find(text, from));
    if (found == std::string::npos) return false;
    from = found;
  }
  return true;
}

// The lines of the log that contain any of the texts.
std::vector<std::string> lines_with(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& text) { return line.find(text) != std::string::npos; })) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(WholeProbe, EachTerminationSignalStopsTheProbeInOrderWithExitCodeZero) {
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> options;
    bool server_reachable;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {}, true},
      {"SIGINT", SIGINT, {}, true},
      {"SIGHUP, every task on the main thread", SIGHUP, {"--slim", "true"}, true},
      {"SIGTERM while the server cannot be reached", SIGTERM, {}, false},
  };
  NatsServer server;
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(korva::testing::free_loopback_port());
  // One probe per case, all at once; each that reaches the server has a job producing results when the
  // signal comes, the other is still trying to connect.
  std::vector<std::unique_ptr<Session>> sessions;
  for (const Case& c : cases) {
    const int n = 1 + static_cast<int>(sessions.size());
    sessions.push_back(
        std::make_unique<Session>(c.server_reachable ? server.url() : nowhere, n, "good", c.options));
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Session& s = *sessions[i];
    if (!cases[i].server_reachable) {
      ASSERT_TRUE(s.probe.wait_for("korvaprobe::nats: Client error", kPatience)) << s.probe.log();
      continue;
    }
    ASSERT_EQ(s.open(), "") << s.probe.log();
    ASSERT_EQ(create(*s.core, "sensor", 1, "korva.good.ping", 1), "") << s.probe.log();
    ASSERT_TRUE(wait_for_entry(*s.core, [](const Entry& e) { return e.data.has_sensor_result(); }))
        << s.probe.log();
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i]->probe.signal(cases[i].signal);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ProbeProcess& probe = sessions[i]->probe;
    EXPECT_EQ(probe.wait_exit(kPatience), 0) << probe.log();
    const std::string log = probe.log();
    EXPECT_EQ(probe.count(kSignalLine), 1u) << log;
    // The probe and the scheduler end on the signal, the momo source when the scheduler is gone; the wait
    // names whichever of them it sees first, then the momo source is shut down with the running instance.
    const std::string instances =
        cases[i].server_reachable ? "{JobId { category: SensorScan, id: 1 }: Instance {" : "{}\n";
    EXPECT_TRUE(in_order(log, {{kSignalLine},
                               {"korvaprobe: Probe finished", "korvaprobe: Scheduler finished",
                                "korvaprobe: Momo source finished"},
                               {kShutdownLine + instances}}))
        << log;
    EXPECT_EQ(probe.count(kShutdownLine), 1u) << log;
    // Only the first task to end is named, with the debug form of its outcome (the momo source without).
    const std::size_t finished = probe.count("korvaprobe: Probe finished result=Ok(Ok(()))\n") +
                                 probe.count("korvaprobe: Scheduler finished result=Ok(Scheduler { ") +
                                 probe.count("korvaprobe: Momo source finished\n");
    EXPECT_EQ(finished, 1u) << log;
    EXPECT_EQ(probe.count(" finished"), 1u) << log;
    if (std::find(cases[i].options.begin(), cases[i].options.end(), "--slim") != cases[i].options.end()) {
      // Every line the tasks write while stopping comes from the main thread.
      for (const std::string& line :
           lines_with(log, {"probe: Probe stop", "scheduler: Scheduler stop",
                            "momo_source: Momo source shut down", " finished", kShutdownLine})) {
        EXPECT_TRUE(line.starts_with(" INFO ThreadId(01) ")) << line;
      }
    }
  }
}

TEST(WholeProbe, ASignalDuringTheStartStopsTheTasksStartedSoFarInOrderWithExitCodeZero) {
  // The key pair is made in the background from before the banner on, so a signal right after the banner
  // mostly comes while it is made: the generation is stopped and the tasks already running stop in the
  // usual order, whichever start step the signal meets.
  NatsServer server;
  const char* slim_modes[] = {"false", "true"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(slim_modes[i]);
    Session s(server.url(), 40 + i, "good", {"--slim", slim_modes[i]});
    ASSERT_TRUE(s.probe.wait_for("Starting up korvaprobe", kPatience)) << s.probe.log();
    s.probe.signal(SIGTERM);
    EXPECT_EQ(s.probe.wait_exit(kPatience), 0) << s.probe.log();
    const std::string log = s.probe.log();
    EXPECT_EQ(s.probe.count(kSignalLine), 1u) << log;
    EXPECT_TRUE(in_order(log, {{kSignalLine},
                               {"korvaprobe: Probe finished", "korvaprobe: Scheduler finished",
                                "korvaprobe: Momo source finished"},
                               {kShutdownLine + "{}\n"}}))
        << log;
    EXPECT_EQ(s.probe.count(" finished"), 1u) << log;
  }
}

TEST(WholeProbe, StartsWithoutTheServerAndConnectsWhenItAppears) {
  const int port = korva::testing::free_loopback_port();
  Session s("nats://127.0.0.1:" + std::to_string(port), 4);
  // The first connect fails; the probe retries it in the background and goes on starting.
  ASSERT_TRUE(s.probe.wait_for("korvaprobe::nats: Client error", kPatience)) << s.probe.log();
  EXPECT_TRUE(s.probe.running()) << s.probe.log();

  NatsServerOptions options;
  options.port = port;
  NatsServer server(options);
  EXPECT_TRUE(s.probe.wait_for("korvaprobe::nats: Established connection", kPatience)) << s.probe.log();
  ASSERT_EQ(s.open(), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "sensor", 3, "korva.good.ping", 1), "") << s.probe.log();
  // The publishers waited for the connection.
  EXPECT_TRUE(wait_for_entry(*s.core, [&](const Entry& e) {
    return e.subject == data_subject(s.id) && e.job_id == 3 && e.data.has_sensor_result();
  })) << s.probe.log();
}

TEST(WholeProbe, StartFailuresAndHangingModuleCallsEndWithTheirExitCodes) {
  NatsServer server;
  TempDir dir;
  const std::filesystem::path creds = dir.path() / "missing.creds";
  const std::filesystem::path no_vendor_dir = dir.path() / "bare_momo";
  std::filesystem::create_directories(no_vendor_dir);
  // Both fail before anything connects: the URL names the server only for form's sake.
  ProbeProcess bad_creds(
      kProgram,
      probe_args(probe_id(5), server.url(), momo_with(dir, "good"), korva::testing::free_loopback_port(),
                 {"--nats-creds-file-path", creds.string()}),
      dir.path() / "creds.log");
  ProbeProcess bad_momo(
      kProgram, probe_args(probe_id(6), server.url(), no_vendor_dir, korva::testing::free_loopback_port()),
      dir.path() / "momo.log");
  ProbeProcess bad_both(
      kProgram,
      probe_args(probe_id(6), server.url(), no_vendor_dir, korva::testing::free_loopback_port(),
                 {"--nats-creds-file-path", creds.string()}),
      dir.path() / "both.log");

  // Twenty checks whose module calls never return, each abandoned after the one-second time-out.
  Session hanging(server.url(), 7, "hang", {"--momo-timeout", "1"});
  ASSERT_EQ(hanging.open(), "") << hanging.probe.log();
  for (int job = 1; job <= 20; ++job) {
    ASSERT_EQ(create(*hanging.core, "check", job, "korva.hang.reach"), "") << hanging.probe.log();
  }

  struct Case {
    const char* name;
    ProbeProcess& probe;
    int exit_code;
    std::string last_line;
  };
  const Case cases[] = {
      {"credentials file", bad_creds, 1,
       "Could not set up NATS (loading creds file '" + creds.string() + "': No such file or directory)\n"},
      {"momo directory", bad_momo, 4,
       "Could not load monitoring modules (Failed to read momo directories)\n"},
      {"momo directory and credentials file, the modules first", bad_both, 4,
       "Could not load monitoring modules (Failed to read momo directories)\n"},
      {"hanging checks", hanging.probe, 5,
       "korvaprobe: Hanging sensor threads limit reached; exiting probe process\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.probe.wait_exit(kPatience), c.exit_code) << c.probe.log();
    const std::string log = c.probe.log();
    EXPECT_TRUE(log.ends_with(c.last_line)) << log;
    // None of them took the stop order.
    EXPECT_EQ(log.find(kShutdownLine), std::string::npos) << log;
  }
}

// The sensor results of `job` the stream holds, told apart by the time the probe gave each: a result that
// was published more than once (a batch whose acknowledgement was lost) counts once.
std::size_t distinct_results(TestCore& core, const std::string& stream, std::int32_t job) {
  const auto entries = core.stream_entries(stream);
  if (!entries) return 0;
  std::set<std::int64_t> times;
  for (const Entry& e : *entries) {
    if (e.job_id == job && e.data.has_sensor_result()) times.insert(e.data.sensor_result().timestamp());
  }
  return times.size();
}

TEST(WholeProbe, JobDataProducedWhileTheServerIsAwayReachesTheStreamWhenItReturns) {
  NatsServer server;
  // Each sensor result the arbitrator queues is one TRACE line: the count of results produced.
  Session s(server.url(), 8, "good",
            {"--console-level", "trace", "--global-filter", "info,korvaprobe::arbitrator=trace"});
  const std::string queued = "kind=SensorResult";
  ASSERT_EQ(s.open(), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "sensor", 1, "korva.good.ping", 1), "") << s.probe.log();
  ASSERT_TRUE(wait_for_entry(*s.core, [](const Entry& e) { return e.data.has_sensor_result(); }))
      << s.probe.log();

  server.stop();
  ASSERT_TRUE(s.probe.wait_for("korvaprobe::nats: Lost connection", kPatience)) << s.probe.log();
  const std::size_t before_outage = s.probe.count(queued);
  std::this_thread::sleep_for(10s);
  const std::size_t by_restart = s.probe.count(queued);
  server.start();
  // The job went on while the server was away.
  ASSERT_GT(by_restart, before_outage) << s.probe.log();
  EXPECT_TRUE(s.probe.wait_for("korvaprobe::nats: Established connection", kPatience, 2)) << s.probe.log();

  // Stop the production, then every result ever queued must be in the stream.
  TestCore core(server.url(), s.id);
  ASSERT_TRUE(core.connected()) << core.error();
  zephon::DeleteJobReply deleted;
  ASSERT_EQ(core.delete_job("sensor", 1, deleted), "") << s.probe.log();
  ASSERT_TRUE(deleted.has_ok()) << deleted.ShortDebugString();
  // A scan already running when the delete arrived still reports.
  std::this_thread::sleep_for(2s);
  const std::size_t produced = s.probe.count(queued);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::size_t arrived = distinct_results(core, s.stream, 1);
  while (arrived < produced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    arrived = distinct_results(core, s.stream, 1);
  }
  EXPECT_EQ(arrived, produced) << s.probe.log();
  EXPECT_EQ(s.probe.count(queued), produced) << "the job went on after its delete";
}

// The number of TCP sockets in the listening state that the process holds.
std::size_t listening_sockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t listening = 0;
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ++listening;
    }
  }
  return listening;
}

TEST(WholeProbe, WithTheEndpointDisabledNoPortIsOpened) {
  NatsServer server;
  // Both at once; the enabled one shows that the count sees the endpoint.
  Session enabled(server.url(), 9, "good", {"--enable-observability-endpoint", "true"});
  Session disabled(server.url(), 10, "good", {"--enable-observability-endpoint", "false"});
  // Negotiated: the start has gone past the step that would spawn the endpoint.
  ASSERT_EQ(enabled.open(), "") << enabled.probe.log();
  ASSERT_EQ(disabled.open(), "") << disabled.probe.log();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (listening_sockets(enabled.probe.pid()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(listening_sockets(enabled.probe.pid()), 1u) << enabled.probe.log();
  // A disabled endpoint stays closed while the probe runs a job.
  ASSERT_EQ(create(*disabled.core, "sensor", 1, "korva.good.ping", 1), "") << disabled.probe.log();
  ASSERT_TRUE(wait_for_entry(*disabled.core, [](const Entry& e) { return e.data.has_sensor_result(); }))
      << disabled.probe.log();
  EXPECT_EQ(listening_sockets(disabled.probe.pid()), 0u) << disabled.probe.log();
  httplib::Client endpoint("127.0.0.1", disabled.endpoint_port);
  EXPECT_FALSE(endpoint.Get("/v1/metrics"));
}

TEST(WholeProbe, LargestDurationsAndCountsOfTheConfigurationLeaveTheProbeWorking) {
  NatsServer server;
  TempDir config_dir;
  const std::filesystem::path config = config_dir.path() / "largest.yaml";
  {
    const std::string seconds = "18446744073709551615";
    const std::string count = "4294967295";
    const std::string publisher = "  channel_size: " + count + "\n  maximum_messages_per_pack: " + count +
                                  "\n  retry_publication_delay: " + seconds + "\n";
    std::ofstream out(config);
    out << "heartbeat_interval: " << seconds << "\nnats:\n  request_timeout: " << seconds
        << "\nmomo:\n  timeout: " << seconds << "\n  channel_size: " << count
        << "\nscheduler:\n  channel_size: " << count << "\njob_data_publisher:\n"
        << publisher << "fastlane_publisher:\n"
        << publisher << "observability:\n  process_check_interval: " << seconds << "\n";
  }
  Session s(server.url(), 11, "good", {"--config", config.string()});
  ASSERT_EQ(s.open(), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "sensor", 1, "korva.good.ping", 1), "") << s.probe.log();
  ASSERT_EQ(create(*s.core, "check", 2, "korva.good.reach"), "") << s.probe.log();
  bool sensor = false, check = false;
  EXPECT_TRUE(
      wait_for_entry(*s.core,
                     [&](const Entry& e) {
                       sensor = sensor || (e.subject == data_subject(s.id) && e.data.has_sensor_result());
                       check = check || (e.subject == fastlane_subject(s.id) && e.data.has_check_result());
                       return sensor && check;
                     }))
      << "sensor " << sensor << " check " << check << "\n"
      << s.probe.log();
  s.probe.signal(SIGTERM);
  EXPECT_EQ(s.probe.wait_exit(kPatience), 0) << s.probe.log();
  EXPECT_EQ(s.probe.count(kShutdownLine), 1u) << s.probe.log();
}

}  // namespace
