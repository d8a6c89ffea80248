#pragma once

// The probe's one NATS connection: set up from the NATS settings, kept alive by the supervisor, shared by
// cheap clones of `Client`.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "korvaprobe/nats/event.h"
#include "korvaprobe/nats/options.h"
#include "korvaprobe/nats/supervisor.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace korva::korvaprobe::nats {

// A publish the client refused; kind is the client's status name, source its explanation.
struct PublishError {
  std::string kind;
  std::string source;
};

enum class JetStreamErrorKind {
  NotConnected,  // there is no connection to send on
  Send,          // the client could not send the message
  Timeout,       // no acknowledgement within the wait
  NoResponders,  // nothing answered: no stream takes the subject
  Ack,           // the acknowledgement reports an error
};

struct JetStreamPublishError {
  JetStreamErrorKind kind;
  std::string text;
  int error_code = 0;  // the JetStream error code of an Ack error
};

std::string display(const JetStreamPublishError& error);

// How long a JetStream publish waits for its acknowledgement.
inline constexpr std::chrono::seconds kJetStreamAckWait{5};

struct JetStreamAck {
  std::string stream;
  std::uint64_t sequence = 0;
};

// Unsubscribes when dropped.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<Supervisor> supervisor, std::uint64_t id);
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::shared_ptr<Supervisor> supervisor_;
  std::uint64_t id_ = 0;
};

class Client {
 public:
  // JetStream publishes wait for their acknowledgement on the blocking pool, which must outlive the client.
  Client(std::shared_ptr<Supervisor> supervisor, runtime::BlockingPool& pool)
      : supervisor_(std::move(supervisor)), pool_(&pool) {}

  ConnectionState connection_state() const { return supervisor_->state(); }
  // The maximum payload of the server's last INFO; 0 before the first connection.
  std::uint64_t max_payload() const;
  std::chrono::seconds request_timeout() const { return supervisor_->request_timeout(); }
  const std::string& server_url() const { return supervisor_->server_url(); }

  // Queues one message for sending; does not wait for the server.
  Result<void, PublishError> publish(std::string_view subject, std::span<const std::uint8_t> payload,
                                     const Headers& headers = {}) const;

  // Publishes through JetStream and waits up to 5 s for the acknowledgement, on the blocking pool so that no
  // io_context thread blocks.
  asio::awaitable<Result<JetStreamAck, JetStreamPublishError>> jetstream_publish(
      std::string subject, std::vector<std::uint8_t> payload, Headers headers) const;

  // Messages on the subject go to deliver, on nats.c's threads; deliver must not wait.
  Result<Subscription, std::string> subscribe(std::string subject, Deliver deliver) const;
  // The same into a bounded channel: a full channel drops the message (reported as a slow consumer).
  Result<Subscription, std::string> subscribe(std::string subject, runtime::Sender<Message> sender) const;

 private:
  std::shared_ptr<Supervisor> supervisor_;
  runtime::BlockingPool* pool_;
};

// Sets up the connection and starts the supervisor: it connects in the background, so this succeeds while
// the server is unreachable. notify is the event callback.
Result<Client, SetupError> connect(const config::Config& settings, EventSink notify,
                                   runtime::BlockingPool& pool);

// The event callback of the probe: logs the event and stores it as the latest one.
void notify_nats_event(const NatsEvent& event, const Url& server_url,
                       runtime::WatchSender<NatsEvent>& latest);

struct NatsSetup {
  Client client;
  // The latest connection event; disconnected until the client reports one.
  runtime::WatchReceiver<NatsEvent> events;
};

// The probe's NATS set-up: the client and the receiver of the latest-event channel.
Result<NatsSetup, SetupError> setup_nats(const config::Config& settings, runtime::BlockingPool& pool);

}  // namespace korva::korvaprobe::nats
