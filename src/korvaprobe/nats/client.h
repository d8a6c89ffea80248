#pragma once

// The probe's one NATS connection: set up from the NATS settings, kept alive by the supervisor, shared by
// cheap copies of `Client`.
//
//   auto setup = setup_nats(settings, executor, pool);        // fails only on unusable settings
//   Client client = setup->client;                            // one copy per task
//   co_await setup->events.wait_for(is_connected);            // the latest connection event
//   if (auto r = client.publish(subject, bytes, headers); !r) log(debug(r.error()));
//   auto ack = co_await client.jetstream_publish(subject, bytes, headers);   // waits on the blocking pool
//
// A `Client` object is used by one task at a time (copy it for another task; copies share the connection):
// publish keeps the connection it last used, so that a publish costs no lock and no reference count, and
// lets go of it when the supervisor has moved to another one.

#include <asio/awaitable.hpp>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "korvaprobe/nats/errors.h"
#include "korvaprobe/nats/event.h"
#include "korvaprobe/nats/options.h"
#include "korvaprobe/nats/supervisor.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace korva::korvaprobe::nats {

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

// A subject to publish on. From a std::string or a literal it goes to nats.c as it is (already terminated);
// from a string_view it is copied first, to terminate it.
class Subject {
 public:
  Subject(const std::string& text) : terminated_(text.c_str()), text_(text) {}
  Subject(const char* text) : terminated_(text) {}
  Subject(std::string_view text) : text_(text) {}

  // The terminated text, or null when the subject must be copied.
  const char* terminated() const { return terminated_; }
  // The text of a subject that must be copied.
  std::string_view text() const { return text_; }

 private:
  const char* terminated_ = nullptr;
  std::string_view text_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}

  ConnectionState connection_state() const { return supervisor_->state(); }
  // The maximum payload of the server's last INFO; 0 before the first connection.
  std::uint64_t max_payload() const;
  std::chrono::seconds request_timeout() const { return supervisor_->request_timeout(); }
  const std::string& server_url() const { return supervisor_->server_url(); }

  // Queues one message for sending; does not wait for the server.
  Result<void, PublishError> publish(Subject subject, std::span<const std::uint8_t> payload) {
    if (subject.terminated() == nullptr) return publish_copied(subject.text(), payload, nullptr);
    return publish_terminated(subject.terminated(), payload);
  }
  Result<void, PublishError> publish(Subject subject, std::span<const std::uint8_t> payload,
                                     const Headers& headers) {
    if (headers.empty()) return publish(subject, payload);
    if (subject.terminated() == nullptr) return publish_copied(subject.text(), payload, &headers);
    return publish_with_headers(subject.terminated(), payload, headers);
  }

  // Publishes through JetStream and waits up to 5 s for the acknowledgement, on the blocking pool so that no
  // io_context thread blocks.
  asio::awaitable<Result<JetStreamAck, JetStreamPublishError>> jetstream_publish(
      std::string subject, std::vector<std::uint8_t> payload, Headers headers) const;

  // Messages on the subject go to deliver, on nats.c's threads; deliver must not wait.
  Result<Subscription, SubscribeError> subscribe(std::string subject, Deliver deliver) const;
  // The same into a bounded channel: a full channel, or one whose queued messages would hold more than
  // max_queued_bytes, drops the message (reported as a slow consumer). The default is nats.c's own pending
  // byte limit of a subscription.
  Result<Subscription, SubscribeError> subscribe(std::string subject, runtime::Sender<Message> sender,
                                                 std::size_t max_queued_bytes = kMaxQueuedBytes) const;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024 * 1024;

 private:
  // nats.c takes the payload length as an int.
  static constexpr std::size_t kMaxPublishSize = INT_MAX;

  // The supervisor's current connection (null while there is none), taken again only when it changed.
  natsConnection* connection_for_publish() {
    return supervisor_->generation() == cached_generation_ ? cached_nc_ : refresh();
  }
  natsConnection* refresh();

  // The fast path; every failure is made out of line.
  Result<void, PublishError> publish_terminated(const char* subject, std::span<const std::uint8_t> payload) {
    natsConnection* nc = connection_for_publish();
    if (nc == nullptr || payload.size() > kMaxPublishSize) [[unlikely]] {
      return refused_before_sending(nc);
    }
    const natsStatus s =
        natsConnection_Publish(nc, subject, payload.data(), static_cast<int>(payload.size()));
    if (s == NATS_OK) [[likely]]
      return {};
    return refused(s);
  }
  Result<void, PublishError> publish_with_headers(const char* subject, std::span<const std::uint8_t> payload,
                                                  const Headers& headers);
  // Terminates the subject, then publishes with the headers, if any.
  Result<void, PublishError> publish_copied(std::string_view subject, std::span<const std::uint8_t> payload,
                                            const Headers* headers);
  // Not connected (nc is null), or the payload is too large.
  static Result<void, PublishError> refused_before_sending(const natsConnection* nc);
  static Result<void, PublishError> refused(natsStatus status);

  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<Connection> cached_;
  natsConnection* cached_nc_ = nullptr;
  std::uint64_t cached_generation_ = 0;  // no supervisor hands out 0
};

struct NatsSetup {
  Client client;
  // The latest connection event; disconnected until the client reports one.
  runtime::WatchReceiver<NatsEvent> events;
};

// Starts the client on prepared options: the supervisor connects in the background (its task on executor,
// its attempts on pool, which must outlive the client), so this cannot fail. server_url names the server in
// the log lines; observer, when given, sees every event after it was logged and stored.
NatsSetup start_client(PreparedOptions options, const Url& server_url, const asio::any_io_executor& executor,
                       runtime::BlockingPool& pool, EventObserver observer = {});

// The probe's NATS set-up: the client and the receiver of the latest-event channel. Fails only when the
// settings cannot be used (the server address, the credentials file); an unreachable server is retried.
Result<NatsSetup, SetupError> setup_nats(const config::Config& settings,
                                         const asio::any_io_executor& executor, runtime::BlockingPool& pool,
                                         EventObserver observer = {});

}  // namespace korva::korvaprobe::nats
