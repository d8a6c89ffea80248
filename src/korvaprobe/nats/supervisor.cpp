#include "korvaprobe/nats/supervisor.h"

#include <cstdlib>

namespace korva::korvaprobe::nats {

// The closure of one connection's callbacks. It is shared by nats.c (until the closed callback, the last one
// of a connection) and by the supervisor (until the connection is dropped); the second release deletes it.
struct Callbacks {
  std::weak_ptr<Supervisor> owner;
  std::atomic<bool> asked_to_close{false};
  std::atomic<bool> closed{false};
  std::atomic<int> refs{2};

  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

struct SubscriptionState {
  std::weak_ptr<Supervisor> owner;
  std::string subject;
  Deliver deliver;
  std::atomic<bool> active{true};
  std::atomic<bool> slow{false};
};

namespace {

// The closure of one nats.c subscription; deleted when nats.c reports the subscription complete.
struct SubscriptionClosure {
  std::shared_ptr<SubscriptionState> state;
};

void report(void* closure, const NatsEvent& event) {
  auto* callbacks = static_cast<Callbacks*>(closure);
  if (callbacks->asked_to_close) return;
  if (auto owner = callbacks->owner.lock()) owner->notify(event);
}

void on_disconnected(natsConnection*, void* closure) { report(closure, Disconnected{}); }
void on_reconnected(natsConnection*, void* closure) { report(closure, Connected{}); }
void on_lame_duck(natsConnection*, void* closure) { report(closure, LameDuckMode{}); }

void on_closed(natsConnection*, void* closure) {
  auto* callbacks = static_cast<Callbacks*>(closure);
  callbacks->closed = true;
  if (!callbacks->asked_to_close) {
    if (auto owner = callbacks->owner.lock()) {
      owner->notify(Closed{});
      owner->on_closed_unasked();
    }
  }
  callbacks->release();
}

void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  if (status == NATS_SLOW_CONSUMER) {
    report(closure,
           SlowConsumer{sub != nullptr ? static_cast<std::uint64_t>(natsSubscription_GetID(sub)) : 0});
    return;
  }
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  std::string error = text != nullptr && *text != '\0' ? text : natsStatus_GetText(status);
  // Errors the server sent (-ERR), such as a permissions violation, arrive as "not permitted".
  if (status == NATS_NOT_PERMITTED) {
    report(closure, ServerError{std::move(error)});
  } else {
    report(closure, ClientError{std::move(error)});
  }
}

Headers read_headers(natsMsg* msg) {
  Headers headers;
  const char** keys = nullptr;
  int key_count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &key_count) != NATS_OK) return headers;
  for (int k = 0; k < key_count; ++k) {
    const char** values = nullptr;
    int value_count = 0;
    if (natsMsgHeader_Values(msg, keys[k], &values, &value_count) == NATS_OK) {
      for (int v = 0; v < value_count; ++v) headers.emplace_back(keys[k], values[v]);
      std::free(values);
    }
  }
  std::free(keys);
  return headers;
}

Message take_message(natsMsg* msg) {
  Message out;
  out.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg)) out.reply = reply;
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  out.payload.assign(data, data + natsMsg_GetDataLength(msg));
  out.headers = read_headers(msg);
  natsMsg_Destroy(msg);
  return out;
}

void on_message(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  SubscriptionState& state = *static_cast<SubscriptionClosure*>(closure)->state;
  if (!state.active) {
    natsMsg_Destroy(msg);
    return;
  }
  switch (state.deliver(take_message(msg))) {
    case Delivery::Delivered:
      state.slow = false;
      break;
    case Delivery::Full:
      // Reported once per run of dropped messages, as nats.c does for its own queue.
      if (!state.slow.exchange(true)) {
        if (auto owner = state.owner.lock()) {
          owner->notify(SlowConsumer{static_cast<std::uint64_t>(natsSubscription_GetID(sub))});
        }
      }
      break;
    case Delivery::Closed:
      break;
  }
}

void on_subscription_complete(void* closure) { delete static_cast<SubscriptionClosure*>(closure); }

}  // namespace

Connection::~Connection() {
  callbacks->asked_to_close = true;
  if (js != nullptr) jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  callbacks->release();
}

Supervisor::Supervisor(PreparedOptions options, EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {}

std::shared_ptr<Supervisor> Supervisor::start(PreparedOptions options, EventSink sink) {
  std::shared_ptr<Supervisor> supervisor(new Supervisor(std::move(options), std::move(sink)));
  supervisor->thread_ = std::thread([raw = supervisor.get()] { raw->run(); });
  return supervisor;
}

Supervisor::~Supervisor() { shutdown(); }

void Supervisor::shutdown() {
  std::shared_ptr<Connection> last;
  std::vector<std::shared_ptr<Connection>> retired;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    silenced_ = true;
    for (auto& [id, entry] : subscriptions_) {
      entry.state->active = false;
      if (entry.sub != nullptr) natsSubscription_Destroy(entry.sub);
      entry.sub = nullptr;
    }
    current_.store(nullptr, std::memory_order_release);
    last = std::move(connection_);
    retired.swap(retired_);
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  last.reset();
}

std::shared_ptr<Connection> Supervisor::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

ConnectionState Supervisor::state() const {
  std::lock_guard lock(mutex_);
  if (!connection_) return ever_connected_ ? ConnectionState::Disconnected : ConnectionState::Pending;
  return natsConnection_Status(connection_->nc) == NATS_CONN_STATUS_CONNECTED ? ConnectionState::Connected
                                                                              : ConnectionState::Disconnected;
}

void Supervisor::notify(const NatsEvent& event) {
  if (silenced_) return;
  std::lock_guard lock(sink_mutex_);
  if (!silenced_) sink_(event);
}

void Supervisor::on_closed_unasked() {
  {
    std::lock_guard lock(mutex_);
    // A connection that is not installed yet sees its closed flag when the connect step installs it.
    if (!connection_ || connection_->callbacks->closed) need_connect_ = true;
  }
  wake_.notify_all();
}

void Supervisor::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!need_connect_) {
      wake_.wait(lock, [this] { return stopping_ || need_connect_; });
      continue;
    }
    if (connection_) {
      current_.store(nullptr, std::memory_order_release);
      retired_.push_back(std::move(connection_));
    }
    for (auto& [id, entry] : subscriptions_) {
      if (entry.sub != nullptr) natsSubscription_Destroy(entry.sub);
      entry.sub = nullptr;
    }
    lock.unlock();
    const bool connected = connect_once();
    lock.lock();
    if (!connected) wake_.wait_for(lock, kRetryDelay, [this] { return stopping_; });
  }
}

bool Supervisor::connect_once() {
  auto* callbacks = new Callbacks{weak_from_this()};
  natsOptions* opts = options_.options.get();
  natsOptions_SetDisconnectedCB(opts, on_disconnected, callbacks);
  natsOptions_SetReconnectedCB(opts, on_reconnected, callbacks);
  natsOptions_SetClosedCB(opts, on_closed, callbacks);
  natsOptions_SetLameDuckModeCB(opts, on_lame_duck, callbacks);
  natsOptions_SetErrorHandler(opts, on_error, callbacks);

  natsConnection* nc = nullptr;
  const natsStatus status = natsConnection_Connect(&nc, opts);
  if (status != NATS_OK) {
    // A connect that failed made no connection and calls no callback.
    callbacks->release();
    callbacks->release();
    notify(ClientError{last_error_text(status)});
    return false;
  }
  auto connection = std::make_shared<Connection>();
  connection->nc = nc;
  connection->callbacks = callbacks;
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Prefix = "$JS.API";
  js_options.Wait = 5000;
  natsConnection_JetStream(&connection->js, nc, &js_options);
  std::vector<std::string> failures;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return true;
    connection_ = connection;
    current_.store(connection.get(), std::memory_order_release);
    ever_connected_ = true;
    need_connect_ = callbacks->closed.load();
    for (auto& [id, entry] : subscriptions_) {
      if (const natsStatus s = subscribe_on(nc, entry); s != NATS_OK) {
        failures.push_back("restoring the subscription to " + entry.state->subject + ": " +
                           last_error_text(s));
      }
    }
  }
  for (auto& failure : failures) notify(ClientError{std::move(failure)});
  notify(Connected{});
  return true;
}

natsStatus Supervisor::subscribe_on(natsConnection* nc, Entry& entry) {
  auto* closure = new SubscriptionClosure{entry.state};
  natsSubscription* sub = nullptr;
  const natsStatus status =
      natsConnection_Subscribe(&sub, nc, entry.state->subject.c_str(), on_message, closure);
  if (status != NATS_OK) {
    delete closure;
    return status;
  }
  natsSubscription_SetOnCompleteCB(sub, on_subscription_complete, closure);
  entry.sub = sub;
  return NATS_OK;
}

Result<std::uint64_t, std::string> Supervisor::subscribe(std::string subject, Deliver deliver) {
  auto state = std::make_shared<SubscriptionState>();
  state->owner = weak_from_this();
  state->subject = std::move(subject);
  state->deliver = std::move(deliver);
  std::lock_guard lock(mutex_);
  Entry entry{state};
  if (connection_) {
    if (const natsStatus s = subscribe_on(connection_->nc, entry); s != NATS_OK)
      return Err(last_error_text(s));
  }
  const std::uint64_t id = next_subscription_id_++;
  subscriptions_.emplace(id, std::move(entry));
  return id;
}

void Supervisor::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  it->second.state->active = false;
  if (it->second.sub != nullptr) {
    natsSubscription_Unsubscribe(it->second.sub);
    natsSubscription_Destroy(it->second.sub);
  }
  subscriptions_.erase(it);
}

}  // namespace korva::korvaprobe::nats
