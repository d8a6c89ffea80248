#include "tools/test_core.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace korva::test_core {
namespace {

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
    conn_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = nats_error("connect", status);
}

TestCore::~TestCore() {
  if (data_sub_) natsSubscription_Destroy(data_sub_);
  if (fast_sub_) natsSubscription_Destroy(fast_sub_);
  if (conn_) natsConnection_Destroy(conn_);
}

std::string TestCore::request(const std::string& subject, const std::string& body, std::string& reply) {
  natsMsg* msg = nullptr;
  const natsStatus status = natsConnection_Request(&msg, conn_, subject.c_str(), body.data(),
                                                   static_cast<int>(body.size()), kRequestTimeoutMs);
  if (status != NATS_OK) return nats_error(subject.c_str(), status);
  reply.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  return {};
}

std::string TestCore::job_subject(const std::string& category, std::int32_t job, const char* verb) const {
  return "probe." + probe_id_ + ".jobs." + category + std::to_string(job) + "." + verb;
}

std::string TestCore::add_job_data_stream(const std::string& name) {
  const std::string config =
      R"({"name":")" + name + R"(","subjects":["probe.)" + probe_id_ + R"(.jobs.data"],"storage":"file"})";
  std::string reply;
  if (auto failed = request("$JS.API.STREAM.CREATE." + name, config, reply); !failed.empty()) return failed;
  if (reply.find("\"error\"") != std::string::npos) return "stream create: " + reply;
  return {};
}

std::optional<std::uint64_t> TestCore::stream_messages(const std::string& name) {
  std::string reply;
  if (!request("$JS.API.STREAM.INFO." + name, "", reply).empty()) return std::nullopt;
  const std::string key = "\"messages\":";
  const auto at = reply.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(reply.substr(at + key.size(), 20));
}

std::optional<std::vector<Entry>> TestCore::stream_entries(const std::string& name) {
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

std::string TestCore::create_job(const std::string& category, std::int32_t job, const std::string& kind,
                                 std::uint64_t interval_s, zephon::CreateJobReply& reply) {
  const char* kind_key = category == "meta" ? "metascan" : category == "check" ? "checkkind" : "sensorkind";
  zephon::CreateJobRequestV5 create;
  auto& settings = *create.mutable_data()->mutable_settings();
  settings[kind_key] = kind;
  // Periodic jobs are spread per host.
  settings["host"] = "127.0.0.1";
  create.mutable_data()->set_name("standin " + category + " " + std::to_string(job));
  // Meta-scan and check jobs ignore the trigger.
  create.mutable_interval()->set_seconds(interval_s);
  std::string bytes;
  if (auto failed = request(job_subject(category, job, "create"), create.SerializeAsString(), bytes);
      !failed.empty())
    return failed;
  if (!reply.ParseFromString(bytes)) return "create reply does not decode";
  return {};
}

std::string TestCore::delete_job(const std::string& category, std::int32_t job,
                                 zephon::DeleteJobReply& reply) {
  std::string bytes;
  if (auto failed = request(job_subject(category, job, "delete"),
                            zephon::DeleteJobRequest().SerializeAsString(), bytes);
      !failed.empty())
    return failed;
  if (!reply.ParseFromString(bytes)) return "delete reply does not decode";
  return {};
}

std::string TestCore::subscribe_results() {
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

void TestCore::on_batch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestCore*>(closure);
  std::vector<Entry> entries =
      decode_batch(natsMsg_GetSubject(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  if (entries.empty()) return;
  {
    std::lock_guard lock(self->mutex_);
    for (Entry& entry : entries) {
      if (self->entries_.size() >= kMaxQueuedEntries) self->entries_.pop_front();
      self->entries_.push_back(std::move(entry));
    }
  }
  self->arrived_.notify_all();
}

std::optional<Entry> TestCore::next_entry(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

}  // namespace korva::test_core
