#pragma once

// The probe actor against a real nats-server, seen from the core's side.
//
//   NatsServer server;
//   ProbeUnderTest probe(server, {.modules = {"good"}});   // connected, subscribed, serving
//   TestCore& core = probe.core();
//   int n = core.send(probe.subject("info"), info_body(5));
//   auto reply = core.reply_to(n);                          // the payload the probe published, or none
//   auto command = probe.next_command();                    // what reached the scheduler's side
//
// The test core is a plain nats.c connection that speaks the protobuf messages: every request it sends
// carries the reply subject core.replies.<n>, and one subscription collects the replies in the order the
// probe published them. Requests on one subject are served in their order, so "no reply to n" is shown by a
// later request on the same subject that was answered while n was not (`answered_before`).

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "integration/nats_client_support.h"
#include "korva/momo_c_api.h"
#include "korvaprobe/probe_actor.h"
#include "modules/test_modules.h"
#include "momo/load.h"
#include "probe/job_command_text.h"
#include "support/captured_log.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "zephon.pb.h"

namespace korva::testing {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using qel_logger::CapturedEvent;
using qel_logger::Level;

inline constexpr auto kPatience = std::chrono::seconds(30);

inline Bytes bytes_of(const google::protobuf::Message& message) {
  const std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// A create request of the session protocol version whose one password "secret" is value: in the
// source's configuration text for version 3, in the settings' password map from version 5 on.
inline Bytes create_body_with_password(std::uint32_t version, const std::string& value) {
  if (version == 3) {
    ::zephon::CreateJobRequest request;
    request.add_sources()->set_config("name: n\npasswords: {secret: '" + value + "'}\n");
    request.mutable_interval()->set_milliseconds(60000);
    return bytes_of(request);
  }
  ::zephon::CreateJobRequestV5 request;
  (*request.mutable_data()->mutable_passwords())["secret"] = value;
  request.mutable_interval()->set_seconds(60);
  return bytes_of(request);
}

inline Bytes info_body(std::uint32_t version) {
  ::zephon::ProbeInfoRequest request;
  request.set_session_protocol_version(version);
  return bytes_of(request);
}

struct Reply {
  Bytes payload;
  Headers headers;
  std::size_t arrival = 0;  // position among all replies the core received
};

class TestCore {
 public:
  // Subscribes to the replies and to the heartbeat subject of the probe.
  TestCore(const std::string& url, const std::string& heartbeat_subject) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    const natsStatus connected = natsConnection_Connect(&nc_, options);
    natsOptions_Destroy(options);
    EXPECT_EQ(connected, NATS_OK) << natsStatus_GetText(connected);
    EXPECT_EQ(natsConnection_SubscribeSync(&replies_, nc_, "core.replies.>"), NATS_OK);
    // A burst leaves many replies waiting here.
    natsSubscription_SetPendingLimits(replies_, -1, -1);
    EXPECT_EQ(natsConnection_SubscribeSync(&heartbeats_, nc_, heartbeat_subject.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }
  ~TestCore() {
    natsSubscription_Destroy(heartbeats_);
    natsSubscription_Destroy(replies_);
    natsConnection_Destroy(nc_);
  }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  // Sends a request with the reply subject core.replies.<n> and returns n.
  int send(const std::string& subject, const Bytes& body, const Headers& headers = {}) {
    const int n = next_++;
    publish(subject, "core.replies." + std::to_string(n), body, headers);
    return n;
  }
  // A message without reply subject.
  void send_without_reply(const std::string& subject, const Bytes& body = {}) {
    publish(subject, "", body, {});
  }

  // The reply to request n, waiting up to the time-out; replies to other requests meanwhile are kept.
  std::optional<Reply> reply_to(int n, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!received_.count(n)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !receive_one(left)) return std::nullopt;
    }
    return received_.at(n);
  }

  // Sends a request and returns its reply (an empty Reply with a failure when none came).
  Reply ask(const std::string& subject, const Bytes& body, const Headers& headers = {}) {
    const int n = send(subject, body, headers);
    auto reply = reply_to(n);
    EXPECT_TRUE(reply) << "no reply to the request on " << subject;
    return reply ? *reply : Reply{};
  }

  // Whether request n had been answered when request `later` (sent after it, on the same subject) was.
  // Fails the test when `later` gets no reply.
  bool answered_before(int n, int later) {
    EXPECT_TRUE(reply_to(later)) << "no reply to the later request";
    return received_.count(n) > 0;
  }

  // The next heartbeat's payload, waiting up to the time-out.
  std::optional<Bytes> next_heartbeat(std::chrono::milliseconds timeout = kPatience) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, heartbeats_, static_cast<std::int64_t>(timeout.count())) != NATS_OK)
      return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    Bytes payload(data, data + natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    return payload;
  }

  // Takes the replies that have arrived by now; returns how many.
  std::size_t poll() {
    std::size_t n = 0;
    while (receive_one(std::chrono::milliseconds(1))) ++n;
    return n;
  }

  bool answered(int n) const { return received_.count(n) > 0; }
  std::size_t replies_received() const { return received_.size(); }
  natsConnection* connection() { return nc_; }

 private:
  void publish(const std::string& subject, const std::string& reply, const Bytes& body,
               const Headers& headers) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                             reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size())),
              NATS_OK);
    for (const auto& [name, value] : headers) natsMsgHeader_Add(msg, name.c_str(), value.c_str());
    EXPECT_EQ(natsConnection_PublishMsg(nc_, msg), NATS_OK);
    natsMsg_Destroy(msg);
  }

  bool receive_one(std::chrono::milliseconds timeout) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, replies_, static_cast<std::int64_t>(timeout.count())) != NATS_OK)
      return false;
    const std::string subject = natsMsg_GetSubject(msg);
    Reply reply;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    reply.payload.assign(data, data + natsMsg_GetDataLength(msg));
    const char** keys = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) {
        const char* value = nullptr;
        natsMsgHeader_Get(msg, keys[i], &value);
        reply.headers.emplace_back(keys[i], value ? value : "");
      }
      free(static_cast<void*>(keys));
    }
    natsMsg_Destroy(msg);
    reply.arrival = arrivals_++;
    const int n = std::stoi(subject.substr(subject.rfind('.') + 1));
    EXPECT_FALSE(received_.count(n)) << "a second reply to request " << n;
    received_[n] = std::move(reply);
    return true;
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* replies_ = nullptr;
  natsSubscription* heartbeats_ = nullptr;
  int next_ = 0;
  std::size_t arrivals_ = 0;
  std::map<int, Reply> received_;
};

struct ProbeOptions {
  // Capacity of the job command channel between the probe and the scheduler's side.
  std::size_t command_capacity = 64;
  // Test modules loaded into the catalogue.
  std::vector<std::string> modules;
  std::uint64_t heartbeat_seconds = 3600;
  std::string name = "probe-under-test";
  std::string access_key = "access-key-of-the-test";
};

inline ProbeOptions with_modules(std::vector<std::string> modules) {
  ProbeOptions options;
  options.modules = std::move(modules);
  return options;
}

inline void ignore_module_messages(std::uint64_t, const std::uint8_t*, std::size_t) {}

// The probe actor running on its own threads, connected to the server and serving the seven subjects, with
// the test's core beside it and the log captured from before it started.
class ProbeUnderTest {
 public:
  ProbeUnderTest(NatsServer& server, ProbeOptions options = {}) : options_(std::move(options)) {
    config_.id = Uuid::new_v4();
    config_.name = options_.name;
    config_.access_key = options_.access_key;
    config_.heartbeat_interval = Duration::seconds(options_.heartbeat_seconds);
    std::filesystem::create_directories(momo_dir_.path() / "orvendal");
    for (const auto& module : options_.modules) install_test_module(momo_dir_.path(), module);
    auto store = momo::load_monitoring_modules(momo_dir_.path(), &ignore_module_messages);
    if (!store) throw std::runtime_error("the test modules did not load");
    catalog_ = store->catalog();
    store_.emplace(std::move(*store));
    auto key_pair = qel_crypto::KeyPair::generate();
    if (!key_pair) throw std::runtime_error("no key pair");
    public_key_ = key_pair->public_key_der();

    client_.emplace(start_or_throw(settings_for(server.url()), events_, runtime_));
    EXPECT_GE(events_.wait_for_kind<korvaprobe::nats::Connected>(), 0) << "the probe never connected";
    auto subscriptions = korvaprobe::create_subscriptions(*client_, config_.id);
    if (!subscriptions) throw std::runtime_error(subscriptions.error().text());
    auto [tx, rx] = runtime::make_channel<probe::JobCommand>(options_.command_capacity);
    commands_.emplace(std::move(rx));
    // The core listens before the probe starts, so it sees the first heartbeat.
    core_.emplace(server.url(), subject("heartbeat"));
    korvaprobe::Probe probe{config_,     std::move(*key_pair),      catalog_,
                            *client_,    std::move(*subscriptions), std::move(tx),
                            std::nullopt};
    asio::co_spawn(runtime_.executor(), korvaprobe::run_probe(std::move(probe), shutdown_, heartbeat_id_),
                   [done = std::move(done_promise_)](std::exception_ptr error, auto) mutable {
                     done.set_value(error == nullptr);
                   });
    wait_until_serving();
  }

  ~ProbeUnderTest() {
    if (!stopped_) stop();
  }
  ProbeUnderTest(const ProbeUnderTest&) = delete;
  ProbeUnderTest& operator=(const ProbeUnderTest&) = delete;

  // Cancels the token without waiting.
  void cancel() { shutdown_.cancel(); }
  // Whether the task has ended within the time-out.
  bool finished(std::chrono::milliseconds timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

  // Cancels the token and waits for the task; true when it ended without an exception.
  bool stop() {
    stopped_ = true;
    shutdown_.cancel();
    if (done_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the probe task did not end";
      return false;
    }
    return done_.get();
  }

  TestCore& core() { return *core_; }
  const probe::Config& config() const { return config_; }
  const Uuid& heartbeat_id() const { return heartbeat_id_; }
  const Bytes& public_key() const { return public_key_; }
  const momo::ModuleCatalog& catalog() const { return catalog_; }
  const CapturedLog& log() const { return log_; }
  EventLog& nats_events() { return events_; }
  runtime::Receiver<probe::JobCommand>& commands() { return *commands_; }
  // Drops the scheduler's end of the job command channel.
  void close_commands() { commands_.reset(); }

  // "probe.<id in simple form>.<rest>"
  std::string subject(std::string_view rest) const {
    return "probe." + config_.id.simple() + "." + std::string(rest);
  }

  // The next job command, waiting up to the time-out.
  std::optional<probe::JobCommand> next_command(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto command = commands_->try_recv()) return command;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Every command queued now, described.
  std::vector<std::string> queued_commands() {
    std::vector<std::string> out;
    while (auto command = commands_->try_recv()) out.push_back(describe(*command));
    return out;
  }

  // The position of the log from which events_since reads.
  std::size_t mark() const { return log_.events().size(); }
  std::vector<CapturedEvent> events_since(std::size_t mark) const {
    auto all = log_.events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

 private:
  // The subscriptions reach the server in their order, the clear subject last: once a clear request is
  // answered, all seven serve. The request has a body that does not decode, so no command is made.
  void wait_until_serving() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = core_->send(subject("control.clear"), Bytes{0xFF});
      if (core_->reply_to(n, std::chrono::milliseconds(200))) return;
    }
    ADD_FAILURE() << "the probe never answered";
  }

  CapturedLog log_;
  ProbeOptions options_;
  TempDir momo_dir_;
  std::optional<momo::MomoStore> store_;
  momo::ModuleCatalog catalog_;
  probe::Config config_;
  Uuid heartbeat_id_ = Uuid::new_v4();
  Bytes public_key_;
  ClientRuntime runtime_;
  EventLog events_;
  std::optional<korvaprobe::nats::Client> client_;
  std::optional<runtime::Receiver<probe::JobCommand>> commands_;
  runtime::CancellationToken shutdown_;
  std::promise<bool> done_promise_;
  std::future<bool> done_ = done_promise_.get_future();
  bool stopped_ = false;
  std::optional<TestCore> core_;
};

// Events of the list with this message (and level).
inline std::vector<CapturedEvent> with_message(const std::vector<CapturedEvent>& events,
                                               std::string_view message, std::optional<Level> level = {}) {
  std::vector<CapturedEvent> out;
  for (const auto& e : events) {
    if (e.message == message && (!level || e.level == *level)) out.push_back(e);
  }
  return out;
}

// The `error` fields of the events with this message and level, in order.
inline std::vector<std::string> errors_of(const std::vector<CapturedEvent>& events, std::string_view message,
                                          Level level) {
  std::vector<std::string> out;
  for (const auto& e : with_message(events, message, level)) out.push_back(e.field("error").value_or("?"));
  return out;
}

}  // namespace korva::testing
