#pragma once

// Keeps one nats.c connection alive for the life of the client: retries the first connect in the background
// (nats.c gives up at once on refused authentication or a TLS failure), lets nats.c reconnect without limit,
// replaces a connection that nats.c closed without being asked, restores the subscriptions on every new
// connection, and turns what nats.c reports into connection events, handed out one at a time and in order.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "korvaprobe/nats/event.h"
#include "korvaprobe/nats/options.h"

namespace korva::korvaprobe::nats {

// Header names with their values, in the order received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string subject;
  std::string reply;
  Headers headers;
  std::vector<std::uint8_t> payload;
};

// What happened to a message handed to a subscription's receiver. Delivery runs on nats.c's threads and
// must never wait: a full receiver drops the message (reported as a slow consumer).
enum class Delivery { Delivered, Full, Closed };
using Deliver = std::function<Delivery(Message&&)>;

// Receives every connection event; called one event at a time, in the order of the events.
using EventSink = std::function<void(const NatsEvent&)>;

enum class ConnectionState { Pending, Connected, Disconnected };

struct SubscriptionState;
struct Callbacks;

// One nats.c connection with its JetStream context; destroyed when the last user lets go of it.
struct Connection {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  Callbacks* callbacks = nullptr;
  ~Connection();
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // How long the supervisor waits between two failed attempts of a first connect.
  static constexpr std::chrono::milliseconds kRetryDelay{2000};

  static std::shared_ptr<Supervisor> start(PreparedOptions options, EventSink sink);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Closes the connection and stops the supervisor; no event is reported afterwards.
  void shutdown();

  // The current connection, or null while there is none.
  std::shared_ptr<Connection> connection() const;
  // The same without taking a reference, for the publish path: a connection stays alive until the supervisor
  // ends, also after it was replaced (a replaced connection is closed and refuses publishes).
  Connection* current() const { return current_.load(std::memory_order_acquire); }
  ConnectionState state() const;
  const std::string& server_url() const { return options_.server_url; }
  std::chrono::seconds request_timeout() const { return options_.request_timeout; }

  // Registers a subscription; it is made on the current connection at once (an error there is returned) and
  // again on every later connection.
  Result<std::uint64_t, std::string> subscribe(std::string subject, Deliver deliver);
  void unsubscribe(std::uint64_t id);

  // Reports one event to the sink (serialised with every other report).
  void notify(const NatsEvent& event);

  // Called from nats.c's callbacks.
  void on_closed_unasked();

 private:
  struct Entry {
    std::shared_ptr<SubscriptionState> state;
    natsSubscription* sub = nullptr;
  };

  Supervisor(PreparedOptions options, EventSink sink);
  void run();
  bool connect_once();
  natsStatus subscribe_on(natsConnection* nc, Entry& entry);
  void drop_connection_locked();

  PreparedOptions options_;
  EventSink sink_;
  std::mutex sink_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Connection> connection_;
  std::atomic<Connection*> current_{nullptr};
  // Replaced connections, kept until the supervisor ends because current() hands them out unguarded.
  std::vector<std::shared_ptr<Connection>> retired_;
  std::map<std::uint64_t, Entry> subscriptions_;
  std::uint64_t next_subscription_id_ = 1;
  bool need_connect_ = true;
  bool stopping_ = false;
  bool ever_connected_ = false;
  std::atomic<bool> silenced_{false};
  std::thread thread_;
};

}  // namespace korva::korvaprobe::nats
