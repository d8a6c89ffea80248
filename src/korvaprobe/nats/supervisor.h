#pragma once

// Keeps one nats.c connection alive for the life of the client, as a task on the runtime: retries the first
// connect in the background (nats.c gives up at once on refused authentication or a TLS failure), lets nats.c
// reconnect without limit, replaces a connection that nats.c closed without being asked, restores the
// subscriptions on every new connection, and reports what nats.c says as connection events.
//
//   auto supervisor = Supervisor::start(std::move(prepared), std::move(output), executor, pool);
//   supervisor->connection();     // the current connection, or null while there is none
//   supervisor.reset();           // the last copy gone: the connection is closed and the task ends
//
// Connect attempts run on the blocking pool; between two failed attempts the task waits kRetryDelay or until
// it is shut down, whichever comes first. Every event, from the task or from nats.c's threads, goes through
// one lock into the event output: logged, stored in the latest-event channel, shown to the observer, one at a
// time and in the order of the events. The events nats.c reports for a new connection before the task has
// announced it (connected) are held back until then. No event is reported after shut-down.
//
// A replaced connection is freed once nobody uses it any more: the supervisor lets go of it when nats.c has
// closed it, a client that publishes lets go of it at its next publish.

#include <nats/nats.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "korvaprobe/nats/errors.h"
#include "korvaprobe/nats/event.h"
#include "korvaprobe/nats/options.h"
#include "korvaprobe/url.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/watch.h"

namespace korva::korvaprobe::nats {

// Header names with their values, in the order received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string subject;
  std::string reply;
  Headers headers;
  std::vector<std::uint8_t> payload;
  // Held while the message waits in a receiver that bounds its queued bytes; gives them back when the last
  // copy of the message is gone.
  std::shared_ptr<void> queued_bytes{};
};

// What a message counts against a byte bound: its subject, reply subject, headers and payload.
std::size_t message_bytes(const Message& message);

// What happened to a message handed to a subscription's receiver. Delivery runs on nats.c's threads and
// must never wait: a full receiver drops the message (reported as a slow consumer).
enum class Delivery { Delivered, Full, Closed };
using Deliver = std::function<Delivery(Message&&)>;

enum class ConnectionState { Pending, Connected, Disconnected };

// Sees every connection event after it was logged and stored; must not wait (it runs under the report lock).
using EventObserver = std::function<void(const NatsEvent&)>;

// Where the connection events go.
struct EventOutput {
  Url server_url;  // named in every log line (user information redacted)
  runtime::WatchSender<NatsEvent> latest;
  EventObserver observer;  // may be empty
};

// The event callback of the probe: logs the event and stores it as the latest one.
void notify_nats_event(const NatsEvent& event, const Url& server_url,
                       runtime::WatchSender<NatsEvent>& latest);

struct ConnectionDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct JetStreamDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* sub) const { natsSubscription_Destroy(sub); }
};
using ConnectionHandle = std::unique_ptr<natsConnection, ConnectionDeleter>;
using JetStreamHandle = std::unique_ptr<jsCtx, JetStreamDeleter>;
using SubscriptionHandle = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

// How long a JetStream publish waits for its acknowledgement.
inline constexpr std::chrono::seconds kJetStreamAckWait{5};

// What the callbacks of one connection share with the supervisor, and the state of one subscription
// (defined in supervisor.cpp).
struct ConnectionEvents;
struct SubscriptionState;

// One nats.c connection with its JetStream context; destroyed when the last user lets go of it. A connection
// that the supervisor closes reports nothing more.
class Connection {
 public:
  Connection(ConnectionHandle nc, JetStreamHandle js, std::shared_ptr<ConnectionEvents> events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* nc() const { return nc_.get(); }
  jsCtx* js() const { return js_.get(); }
  ConnectionEvents& events() const { return *events_; }
  // Closes the connection without reporting it; publishes on it fail from then on.
  void close() const;

 private:
  std::shared_ptr<ConnectionEvents> events_;  // declared first: outlives the handles
  ConnectionHandle nc_;
  JetStreamHandle js_;  // destroyed before the connection it was made on
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // How long the supervisor waits between two failed attempts of a first connect.
  static constexpr std::chrono::milliseconds kRetryDelay{2000};

  // Starts the supervisor's task on executor. The returned pointer and its copies keep the supervisor
  // running; when the last of them is gone it shuts down. pool must outlive the supervisor.
  static std::shared_ptr<Supervisor> start(PreparedOptions options, EventOutput output,
                                           const asio::any_io_executor& executor,
                                           runtime::BlockingPool& pool);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Closes the connection and stops the task; no event is reported afterwards. Never waits.
  void shutdown();

  // The current connection, or null while there is none.
  std::shared_ptr<Connection> connection() const;
  // Changes whenever the current connection does; values are never reused, also across supervisors.
  std::uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  // The current connection with the generation it belongs to.
  std::pair<std::shared_ptr<Connection>, std::uint64_t> current() const;
  ConnectionState state() const;
  const std::string& server_url() const { return options_.server_url; }
  std::chrono::seconds request_timeout() const { return options_.request_timeout; }
  runtime::BlockingPool& pool() const { return *pool_; }

  // Registers a subscription; it is made on the current connection at once (an error there is returned) and
  // again on every later connection.
  Result<std::uint64_t, SubscribeError> subscribe(std::string subject, Deliver deliver);
  void unsubscribe(std::uint64_t id);

  // Reports an event of a connection's callbacks (any thread); held back until the connection is announced,
  // dropped once the supervisor asked the connection to close.
  void report_from(ConnectionEvents& source, NatsEvent event);
  // Reports an event that belongs to no one connection (any thread).
  void report(const NatsEvent& event);

 private:
  struct Entry {
    std::shared_ptr<SubscriptionState> state;
    SubscriptionHandle sub;  // on the current connection; null while there is none
  };

  Supervisor(PreparedOptions options, EventOutput output, runtime::BlockingPool& pool);
  static asio::awaitable<void> run(std::shared_ptr<Supervisor> self);
  Result<std::shared_ptr<Connection>, ClientError> connect_once();
  // Makes the connection current and restores the subscriptions; false after shut-down.
  bool install(const std::shared_ptr<Connection>& connection);
  void uninstall(const std::shared_ptr<Connection>& connection);
  void announce(ConnectionEvents& source, std::vector<NatsEvent> first);
  void emit_locked(const NatsEvent& event);
  natsStatus subscribe_on(natsConnection* nc, Entry& entry);
  void set_connection_locked(std::shared_ptr<Connection> connection);

  PreparedOptions options_;
  runtime::BlockingPool* pool_;
  runtime::CancellationToken stop_;

  // Serialises the reports; never held while mutex_ is taken, nor the other way round.
  std::mutex report_mutex_;
  EventOutput output_;
  bool silenced_ = false;

  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::atomic<std::uint64_t> generation_;
  std::map<std::uint64_t, Entry> subscriptions_;
  std::uint64_t next_subscription_id_ = 1;
  bool stopping_ = false;
  bool ever_connected_ = false;
};

}  // namespace korva::korvaprobe::nats
