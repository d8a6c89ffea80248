#pragma once

// The core's side of a probe session over one NATS connection: the JetStream stream for the job data, the
// information request that negotiates the session protocol, the create request of a periodic sensor job, and
// the subscriptions to the two result subjects. Each PackedBatch entry that arrives is decoded and queued;
// next_entry() takes them in arrival order; stream_entries() reads back what the job data stream holds.
// Failures come back as error texts, never as exceptions.

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephon.pb.h"

namespace korva::test_core {

struct Entry {
  std::string subject;  // probe.<id>.jobs.data or probe.<id>.fastlane
  std::int32_t job_id = 0;
  zephon::JobDataMessage data;
};

class TestCore {
 public:
  // Connects to url (retrying for a few seconds); error() tells why when it could not. The probe id may be
  // given hyphenated or in its simple form.
  TestCore(const std::string& url, std::string probe_id);
  ~TestCore();
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  bool connected() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }

  // Creates the stream "<name>" that captures the job data subject of the probe; empty on success.
  std::string add_job_data_stream(const std::string& name);
  // The number of messages the stream holds, or none when the stream cannot be asked.
  std::optional<std::uint64_t> stream_messages(const std::string& name);
  // Every entry of every batch the stream holds, in stream order, or none when the stream cannot be read.
  std::optional<std::vector<Entry>> stream_entries(const std::string& name);

  // Sends the information request with this session protocol version; the reply or an error text.
  std::string request_info(std::uint32_t version, zephon::ProbeInfoReply& reply);
  // Creates the periodic sensor job sensor<job> with the sensor kind and interval (session protocol 5).
  std::string create_sensor_job(std::int32_t job, const std::string& sensorkind, std::uint64_t interval_s,
                                zephon::CreateJobReply& reply);
  // Creates the job <category><job> (session protocol 5) whose settings name the operation `kind` under the
  // category's key: "sensor" (sensorkind; periodic every interval_s seconds, unscheduled for 0), "meta"
  // (metascan) or "check" (checkkind); meta-scan and check jobs run once, at once.
  std::string create_job(const std::string& category, std::int32_t job, const std::string& kind,
                         std::uint64_t interval_s, zephon::CreateJobReply& reply);
  // Deletes the job <category><job>.
  std::string delete_job(const std::string& category, std::int32_t job, zephon::DeleteJobReply& reply);
  // Creates the jobs sensor<first> .. sensor<first + count - 1> like create_sensor_job, with at most
  // in_flight requests unanswered at a time; empty when every reply is ok, else the first failure.
  std::string create_sensor_jobs(std::int32_t first, std::int32_t count, const std::string& sensorkind,
                                 std::uint64_t interval_s, std::int32_t in_flight);
  // Subscribes to the job data and fast lane subjects.
  std::string subscribe_results();

  // The next entry that arrived, waiting at most timeout.
  std::optional<Entry> next_entry(std::chrono::milliseconds timeout);

 private:
  static void on_batch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static std::vector<Entry> decode_batch(const char* subject, const char* data, int length);
  std::string job_subject(const std::string& category, std::int32_t job, const char* verb) const;
  std::string request(const std::string& subject, const std::string& body, std::string& reply);
  // The subject and body of the create request of <category><job>.
  std::pair<std::string, std::string> create_request(const std::string& category, std::int32_t job,
                                                     const std::string& kind, std::uint64_t interval_s) const;

  std::string probe_id_;
  std::string error_;
  natsConnection* conn_ = nullptr;
  natsSubscription* data_sub_ = nullptr;
  natsSubscription* fast_sub_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Entry> entries_;
};

}  // namespace korva::test_core
