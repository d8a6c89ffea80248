/*
 * Talks to a probe over NATS as its server would: protobuf requests go out on subjects built from
 * the probe id, and result batches come back through subscriptions. Requests block the caller and
 * return a text that is empty on success. Results arrive on a thread of the NATS library in
 * on_batch, which queues them in entries_ under mutex_ for next_entry(). Check connected() before
 * anything else, and call add_job_data_stream() and subscribe_results() before creating jobs,
 * since results published earlier reach neither the stream nor the queue.
 */
#include "tools/test_core.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace korva::test_core {
namespace {

// Applies to each request and, in create_sensor_jobs, to each awaited reply, not to the whole run.
constexpr int kRequestTimeoutMs = 5000;
// Entries kept unread before the oldest are dropped: a bound on what a silent reader lets pile up.
constexpr std::size_t kMaxQueuedEntries = 100000;

std::string nats_error(const char* what, natsStatus status) {
  return std::string(what) + ": " + natsStatus_GetText(status);
}

}  // namespace

TestCore::TestCore(const std::string& url, std::string probe_id) : probe_id_(std::move(probe_id)) {
  // Subjects carry the id in its simple form: 32 hex digits without hyphens.
  std::erase(probe_id_, '-');
  natsStatus status = NATS_OK;
  // The server may still be starting: try for about five seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    status = natsConnection_ConnectTo(&conn_, url.c_str());
    if (status == NATS_OK) return;
    // connected() tests only this pointer, so it must be null after a failed attempt.
    conn_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = nats_error("connect", status);
}

// The subscriptions go before the connection they belong to; those that were never made are null
// and skipped.
TestCore::~TestCore() {
  if (data_sub_) natsSubscription_Destroy(data_sub_);
  if (fast_sub_) natsSubscription_Destroy(fast_sub_);
  if (conn_) natsConnection_Destroy(conn_);
}

// Returns an empty text on success, otherwise the subject with the library's status text. `reply`
// is written only on success, and its bytes are copied because the message is destroyed here.
std::string TestCore::request(const std::string& subject, const std::string& body, std::string& reply) {
  natsMsg* msg = nullptr;
  const natsStatus status = natsConnection_Request(&msg, conn_, subject.c_str(), body.data(),
                                                   static_cast<int>(body.size()), kRequestTimeoutMs);
  if (status != NATS_OK) return nats_error(subject.c_str(), status);
  reply.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  return {};
}

// Category "sensor", job 7 and verb "create" give probe.<id>.jobs.sensor7.create.
std::string TestCore::job_subject(const std::string& category, std::int32_t job, const char* verb) const {
  return "probe." + probe_id_ + ".jobs." + category + std::to_string(job) + "." + verb;
}

// The stream captures exactly the job data subject, so fast lane results are not stored in it.
std::string TestCore::add_job_data_stream(const std::string& name) {
  const std::string config =
      R"({"name":")" + name + R"(","subjects":["probe.)" + probe_id_ + R"(.jobs.data"],"storage":"file"})";
  std::string reply;
  if (auto failed = request("$JS.API.STREAM.CREATE." + name, config, reply); !failed.empty()) return failed;
  // JetStream reports a refusal as an ordinary reply with an error object, so a successful
  // request() does not yet mean the stream exists.
  if (reply.find("\"error\"") != std::string::npos) return "stream create: " + reply;
  return {};
}

std::optional<std::uint64_t> TestCore::stream_messages(const std::string& name) {
  std::string reply;
  if (!request("$JS.API.STREAM.INFO." + name, "", reply).empty()) return std::nullopt;
  const std::string key = "\"messages\":";
  const auto at = reply.find(key);
  // An error reply, for instance for an unknown stream, has no such key and ends here.
  if (at == std::string::npos) return std::nullopt;
  // The largest 64-bit number has 20 digits, so 20 characters are enough, and stoull stops at the
  // first non-digit: "42,..." gives 42.
  return std::stoull(reply.substr(at + key.size(), 20));
}

std::optional<std::vector<Entry>> TestCore::stream_entries(const std::string& name) {
  // The count is taken once, so messages stored while the loop runs are left out.
  const auto held = stream_messages(name);
  if (!held) return std::nullopt;
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, conn_, nullptr) != NATS_OK) return std::nullopt;
  std::vector<Entry> entries;
  // Sequences start at 1; the stream never deletes here, so 1..held are all there.
  for (std::uint64_t seq = 1; seq <= *held; ++seq) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, js, name.c_str(), seq, nullptr, nullptr) != NATS_OK) {
      jsCtx_Destroy(js);
      return std::nullopt;
    }
    // One message can hold several entries, so the result may be longer than the message count. A
    // batch that does not decode adds nothing.
    for (Entry& entry :
         decode_batch(natsMsg_GetSubject(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg)))
      entries.push_back(std::move(entry));
    natsMsg_Destroy(msg);
  }
  jsCtx_Destroy(js);
  return entries;
}

std::string TestCore::request_info(std::uint32_t version, zephon::ProbeInfoReply& reply) {
  zephon::ProbeInfoRequest info;
  info.set_session_protocol_version(version);
  // The raw bytes are received separately, so a failed request leaves `reply` untouched.
  std::string bytes;
  if (auto failed = request("probe." + probe_id_ + ".info", info.SerializeAsString(), bytes);
      !failed.empty()) {
    return failed;
  }
  if (!reply.ParseFromString(bytes)) return "info reply does not decode";
  return {};
}

std::string TestCore::create_sensor_job(std::int32_t job, const std::string& sensorkind,
                                        std::uint64_t interval_s, zephon::CreateJobReply& reply) {
  return create_job("sensor", job, sensorkind, interval_s, reply);
}

std::pair<std::string, std::string> TestCore::create_request(const std::string& category, std::int32_t job,
                                                             const std::string& kind,
                                                             std::uint64_t interval_s) const {
  // Any category other than "meta" and "check" is treated as a sensor.
  const char* kind_key = category == "meta" ? "metascan" : category == "check" ? "checkkind" : "sensorkind";
  zephon::CreateJobRequestV5 create;
  auto& settings = *create.mutable_data()->mutable_settings();
  settings[kind_key] = kind;
  // Periodic jobs are spread per host.
  settings["host"] = "127.0.0.1";
  create.mutable_data()->set_name("standin " + category + " " + std::to_string(job));
  // Meta-scan and check jobs ignore the trigger.
  create.mutable_interval()->set_seconds(interval_s);
  return {job_subject(category, job, "create"), create.SerializeAsString()};
}

std::string TestCore::create_job(const std::string& category, std::int32_t job, const std::string& kind,
                                 std::uint64_t interval_s, zephon::CreateJobReply& reply) {
  const auto [subject, body] = create_request(category, job, kind, interval_s);
  std::string bytes;
  if (auto failed = request(subject, body, bytes); !failed.empty()) return failed;
  // Only transport and decoding are judged here. A probe that refuses the job still yields an
  // empty text, so the caller has to look into `reply`.
  if (!reply.ParseFromString(bytes)) return "create reply does not decode";
  return {};
}

// Sends requests without waiting for each reply, as long as fewer than in_flight are open. With
// count 5 and in_flight 2, two go out, then each reply taken makes room for one more until all
// five are sent. in_flight must be at least 1, or nothing is sent and the wait for a reply times
// out; a count of 0 succeeds without sending.
std::string TestCore::create_sensor_jobs(std::int32_t first, std::int32_t count,
                                         const std::string& sensorkind, std::uint64_t interval_s,
                                         std::int32_t in_flight) {
  natsInbox* inbox = nullptr;
  if (const natsStatus status = natsInbox_Create(&inbox); status != NATS_OK)
    return nats_error("inbox", status);
  // Copied before the inbox is destroyed. Request n is answered on this prefix plus n, so one
  // wildcard subscription receives every reply.
  const std::string replies = std::string(inbox) + ".";
  natsInbox_Destroy(inbox);
  natsSubscription* sub = nullptr;
  if (const natsStatus status = natsConnection_SubscribeSync(&sub, conn_, (replies + "*").c_str());
      status != NATS_OK) {
    return nats_error("reply subscription", status);
  }
  std::string failure;
  std::int32_t sent = 0;
  std::int32_t answered = 0;
  // Takes one reply; false when none came in time.
  auto take_reply = [&] {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, kRequestTimeoutMs) != NATS_OK) return false;
    zephon::CreateJobReply reply;
    const bool decoded = reply.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    // A bad reply is noted but still counts as answered, so the remaining jobs are created too.
    // Its subject ends in the request's index: with first 10, a suffix of 3 means sensor13.
    if (failure.empty() && (!decoded || !reply.has_ok())) {
      failure =
          std::string(natsMsg_GetSubject(msg)) + ": " + (decoded ? reply.ShortDebugString() : "undecodable");
    }
    natsMsg_Destroy(msg);
    ++answered;
    return true;
  };
  while (answered < count) {
    // Sending comes first while the window has room; a reply is awaited only when it is full or
    // everything has been sent.
    if (sent < count && sent - answered < in_flight) {
      const auto [subject, body] = create_request("sensor", first + sent, sensorkind, interval_s);
      const natsStatus status =
          natsConnection_PublishRequest(conn_, subject.c_str(), (replies + std::to_string(sent)).c_str(),
                                        body.data(), static_cast<int>(body.size()));
      if (status != NATS_OK) {
        failure = nats_error(subject.c_str(), status);
        break;
      }
      ++sent;
    } else if (!take_reply()) {
      failure = "create replies: " + std::to_string(count - answered) + " missing";
      break;
    }
  }
  natsSubscription_Destroy(sub);
  return failure;
}

std::string TestCore::delete_job(const std::string& category, std::int32_t job,
                                 zephon::DeleteJobReply& reply) {
  std::string bytes;
  if (auto failed = request(job_subject(category, job, "delete"),
                            zephon::DeleteJobRequest().SerializeAsString(), bytes);
      !failed.empty())
    return failed;
  // As with create_job, what the probe answered is for the caller to judge.
  if (!reply.ParseFromString(bytes)) return "delete reply does not decode";
  return {};
}

std::string TestCore::subscribe_results() {
  // The addresses of the members are passed so that each subscription is stored where the
  // destructor finds it. If the second one fails, the first stays active until then.
  for (auto [sub, verb] : {std::pair{&data_sub_, ".jobs.data"}, std::pair{&fast_sub_, ".fastlane"}}) {
    const std::string subject = "probe." + probe_id_ + verb;
    if (const natsStatus status = natsConnection_Subscribe(sub, conn_, subject.c_str(), &on_batch, this);
        status != NATS_OK) {
      return nats_error(subject.c_str(), status);
    }
  }
  // The subscriptions are known to the server once the flush returns.
  if (const natsStatus status = natsConnection_Flush(conn_); status != NATS_OK)
    return nats_error("flush", status);
  return {};
}

// Drops what does not decode without reporting it: a broken batch gives an empty list, and a batch
// of three with one bad payload gives two entries. It touches no member, so on_batch can call it
// without the lock.
std::vector<Entry> TestCore::decode_batch(const char* subject, const char* data, int length) {
  std::vector<Entry> entries;
  zephon::PackedBatch batch;
  if (!batch.ParseFromArray(data, length)) return entries;
  for (const auto& packed : batch.entries()) {
    Entry entry{subject, packed.job_id(), {}};
    if (entry.data.ParseFromString(packed.payload())) entries.push_back(std::move(entry));
  }
  return entries;
}

// The callback owns the message and must destroy it, which is possible early because the entries
// hold their own copies. Decoding happens before the lock is taken, so next_entry() is held up
// only while entries are moved into the queue.
void TestCore::on_batch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestCore*>(closure);
  std::vector<Entry> entries =
      decode_batch(natsMsg_GetSubject(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  if (entries.empty()) return;
  {
    std::lock_guard lock(self->mutex_);
    for (Entry& entry : entries) {
      // At the limit one entry leaves for each that enters, so the size stays at 100000 and the
      // newest are kept.
      if (self->entries_.size() >= kMaxQueuedEntries) self->entries_.pop_front();
      self->entries_.push_back(std::move(entry));
    }
  }
  self->arrived_.notify_all();
}

std::optional<Entry> TestCore::next_entry(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so entries already queued return at once and a zero
  // timeout merely polls. Testing it again after each wake-up covers spurious ones and entries
  // taken by another reader.
  if (!arrived_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

}  // namespace korva::test_core
