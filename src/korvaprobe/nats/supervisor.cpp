#include "korvaprobe/nats/supervisor.h"

#include <cstdlib>

#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace korva::korvaprobe::nats {

// What one connection's callbacks share with the supervisor. nats.c holds a reference of its own (the
// callbacks' closure) from a successful connect until the closed callback, the last one of a connection.
struct ConnectionEvents {
  std::weak_ptr<Supervisor> owner;
  // Set before the supervisor closes the connection: nothing of it is reported afterwards.
  std::atomic<bool> asked_to_close{false};
  // Cancelled when nats.c has closed the connection by itself.
  runtime::CancellationToken closed;
  // Under the supervisor's report lock: whether the connection was announced, and what came before that.
  bool announced = false;
  std::vector<NatsEvent> held;
};

struct SubscriptionState {
  std::weak_ptr<Supervisor> owner;
  std::string subject;
  Deliver deliver;
  std::atomic<bool> active{true};
  std::atomic<bool> slow{false};
};

namespace {

// nats.c's reference to a connection's callback state, the closure of every callback of the connection.
using NatsShare = std::shared_ptr<ConnectionEvents>;

// The closure of one nats.c subscription; deleted when nats.c reports the subscription complete.
struct SubscriptionClosure {
  std::shared_ptr<SubscriptionState> state;
};

// Generations of all supervisors; 0 is never handed out.
std::atomic<std::uint64_t> g_last_generation{0};

std::uint64_t next_generation() { return g_last_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

// Callbacks run on nats.c's threads: nothing may leave them.
void report(ConnectionEvents& events, NatsEvent event) noexcept {
  try {
    if (auto owner = events.owner.lock()) owner->report_from(events, std::move(event));
  } catch (...) {
  }
}

ConnectionEvents& events_of(void* closure) { return **static_cast<NatsShare*>(closure); }

void on_disconnected(natsConnection*, void* closure) { report(events_of(closure), Disconnected{}); }
void on_reconnected(natsConnection*, void* closure) { report(events_of(closure), Connected{}); }
void on_lame_duck(natsConnection*, void* closure) { report(events_of(closure), LameDuckMode{}); }

void on_closed(natsConnection*, void* closure) {
  // The last callback of a connection: nats.c's reference ends here.
  const std::unique_ptr<NatsShare> share(static_cast<NatsShare*>(closure));
  ConnectionEvents& events = **share;
  if (events.asked_to_close) return;
  report(events, Closed{});
  events.closed.cancel();
}

void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  ConnectionEvents& events = events_of(closure);
  if (status == NATS_SLOW_CONSUMER) {
    report(events,
           SlowConsumer{sub != nullptr ? static_cast<std::uint64_t>(natsSubscription_GetID(sub)) : 0});
    return;
  }
  try {
    // Returns the connection's last error (status), not a result of the call.
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::string error = text != nullptr && *text != '\0' ? text : natsStatus_GetText(status);
    // Errors the server sent (-ERR), such as a permissions violation, arrive as "not permitted".
    if (status == NATS_NOT_PERMITTED) {
      report(events, ServerError{std::move(error)});
    } else {
      report(events, ClientError{std::move(error)});
    }
  } catch (...) {
  }
}

natsStatus set_callbacks(natsOptions* opts, void* closure) {
  natsStatus s = natsOptions_SetDisconnectedCB(opts, on_disconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, closure);
  if (s == NATS_OK) s = natsOptions_SetLameDuckModeCB(opts, on_lame_duck, closure);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, closure);
  return s;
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

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

Message take_message(natsMsg* raw) {
  const std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  Message out;
  out.subject = natsMsg_GetSubject(raw);
  if (const char* reply = natsMsg_GetReply(raw)) out.reply = reply;
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(raw));
  out.payload.assign(data, data + natsMsg_GetDataLength(raw));
  out.headers = read_headers(raw);
  return out;
}

}  // namespace

std::size_t message_bytes(const Message& message) {
  std::size_t size = message.subject.size() + message.reply.size() + message.payload.size();
  for (const auto& [name, value] : message.headers) size += name.size() + value.size();
  return size;
}

namespace {

void on_message(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  SubscriptionState& state = *static_cast<SubscriptionClosure*>(closure)->state;
  if (!state.active) {
    natsMsg_Destroy(msg);
    return;
  }
  try {
    switch (state.deliver(take_message(msg))) {
      case Delivery::Delivered:
        state.slow = false;
        break;
      case Delivery::Full:
        // Reported once per run of dropped messages, as nats.c does for its own queue.
        if (!state.slow.exchange(true)) {
          if (auto owner = state.owner.lock()) {
            owner->report(SlowConsumer{static_cast<std::uint64_t>(natsSubscription_GetID(sub))});
          }
        }
        break;
      case Delivery::Closed:
        break;
    }
  } catch (...) {
  }
}

void on_subscription_complete(void* closure) { delete static_cast<SubscriptionClosure*>(closure); }

}  // namespace

void notify_nats_event(const NatsEvent& event, const Url& server_url,
                       runtime::WatchSender<NatsEvent>& latest) {
  log_nats_event(event, server_url);
  latest.send(event);
}

Connection::Connection(ConnectionHandle nc, JetStreamHandle js, std::shared_ptr<ConnectionEvents> events)
    : events_(std::move(events)), nc_(std::move(nc)), js_(std::move(js)) {}

Connection::~Connection() { events_->asked_to_close = true; }

void Connection::close() const {
  events_->asked_to_close = true;
  // Fails only on a connection that is closed already.
  (void)natsConnection_Close(nc_.get());
}

Supervisor::Supervisor(PreparedOptions options, EventOutput output, runtime::BlockingPool& pool)
    : options_(std::move(options)),
      pool_(&pool),
      output_(std::move(output)),
      generation_(next_generation()) {}

std::shared_ptr<Supervisor> Supervisor::start(PreparedOptions options, EventOutput output,
                                              const asio::any_io_executor& executor,
                                              runtime::BlockingPool& pool) {
  std::shared_ptr<Supervisor> supervisor(new Supervisor(std::move(options), std::move(output), pool));
  runtime::spawn(executor, run(supervisor));
  // What the clients share: when its last copy goes, the supervisor shuts down; the task lets go of the
  // supervisor once it has ended.
  return std::shared_ptr<Supervisor>(supervisor.get(), [keep = supervisor](Supervisor* s) { s->shutdown(); });
}

Supervisor::~Supervisor() { shutdown(); }

asio::awaitable<void> Supervisor::run(std::shared_ptr<Supervisor> self) {
  while (!self->stop_.is_cancelled()) {
    // An attempt still running at shut-down ends on its own; the connection it made is then dropped.
    auto attempt = self->pool_->submit([self] { return self->connect_once(); });
    auto finished = co_await runtime::select(self->stop_.on_cancelled(), attempt.on_finished());
    if (finished.index() == 0) co_return;
    auto outcome = std::get<1>(std::move(finished));
    if (!outcome || !*outcome) {
      self->report(outcome ? outcome->error() : ClientError{outcome.error().message});
      auto waited = co_await runtime::select(self->stop_.on_cancelled(), runtime::after(kRetryDelay));
      if (waited.index() == 0) co_return;
      continue;
    }
    const std::shared_ptr<Connection> connection = std::move(**outcome);
    if (!self->install(connection)) co_return;
    co_await runtime::select(self->stop_.on_cancelled(), connection->events().closed.on_cancelled());
    self->uninstall(connection);
  }
}

Result<std::shared_ptr<Connection>, ClientError> Supervisor::connect_once() {
  auto events = std::make_shared<ConnectionEvents>();
  events->owner = weak_from_this();
  auto share = std::make_unique<NatsShare>(events);
  natsOptions* opts = options_.options.get();
  if (const natsStatus s = set_callbacks(opts, share.get()); s != NATS_OK) {
    return Err(ClientError{last_error_text(s)});
  }
  natsConnection* raw = nullptr;
  // A connect that failed made no connection and calls no callback: the share is still ours to free.
  if (const natsStatus s = natsConnection_Connect(&raw, opts); s != NATS_OK) {
    return Err(ClientError{last_error_text(s)});
  }
  (void)share.release();  // nats.c's until its closed callback
  ConnectionHandle nc(raw);
  jsOptions js_options;
  if (const natsStatus s = jsOptions_Init(&js_options); s != NATS_OK) {
    events->asked_to_close = true;
    return Err(ClientError{last_error_text(s)});
  }
  js_options.Prefix = "$JS.API";
  js_options.Wait = std::chrono::milliseconds(kJetStreamAckWait).count();
  jsCtx* js = nullptr;
  if (const natsStatus s = natsConnection_JetStream(&js, nc.get(), &js_options); s != NATS_OK) {
    events->asked_to_close = true;
    return Err(ClientError{"creating the JetStream context: " + last_error_text(s)});
  }
  return std::make_shared<Connection>(std::move(nc), JetStreamHandle(js), std::move(events));
}

bool Supervisor::install(const std::shared_ptr<Connection>& connection) {
  std::vector<NatsEvent> first;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    set_connection_locked(connection);
    ever_connected_ = true;
    for (auto& [id, entry] : subscriptions_) {
      if (const natsStatus s = subscribe_on(connection->nc(), entry); s != NATS_OK) {
        first.emplace_back(
            ClientError{"restoring the subscription to " + entry.state->subject + ": " + last_error_text(s)});
      }
    }
  }
  first.emplace_back(Connected{});
  announce(connection->events(), std::move(first));
  return true;
}

void Supervisor::uninstall(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (connection_ != connection) return;
  set_connection_locked(nullptr);
  for (auto& [id, entry] : subscriptions_) entry.sub.reset();
}

void Supervisor::set_connection_locked(std::shared_ptr<Connection> connection) {
  connection_ = std::move(connection);
  generation_.store(next_generation(), std::memory_order_relaxed);
}

void Supervisor::shutdown() {
  {
    std::lock_guard lock(report_mutex_);
    silenced_ = true;
  }
  std::shared_ptr<Connection> last;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, entry] : subscriptions_) {
      entry.state->active = false;
      entry.sub.reset();
    }
    last = connection_;
    set_connection_locked(nullptr);
  }
  stop_.cancel();
  // Clients that still hold the connection get their publishes refused.
  if (last) last->close();
}

std::shared_ptr<Connection> Supervisor::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

std::pair<std::shared_ptr<Connection>, std::uint64_t> Supervisor::current() const {
  std::lock_guard lock(mutex_);
  return {connection_, generation_.load(std::memory_order_relaxed)};
}

ConnectionState Supervisor::state() const {
  std::lock_guard lock(mutex_);
  if (!connection_) return ever_connected_ ? ConnectionState::Disconnected : ConnectionState::Pending;
  return natsConnection_Status(connection_->nc()) == NATS_CONN_STATUS_CONNECTED
             ? ConnectionState::Connected
             : ConnectionState::Disconnected;
}

void Supervisor::report(const NatsEvent& event) {
  std::lock_guard lock(report_mutex_);
  if (!silenced_) emit_locked(event);
}

void Supervisor::report_from(ConnectionEvents& source, NatsEvent event) {
  std::lock_guard lock(report_mutex_);
  if (silenced_ || source.asked_to_close) return;
  if (!source.announced) {
    source.held.push_back(std::move(event));
    return;
  }
  emit_locked(event);
}

void Supervisor::announce(ConnectionEvents& source, std::vector<NatsEvent> first) {
  std::lock_guard lock(report_mutex_);
  source.announced = true;
  if (silenced_) return;
  for (const auto& event : first) emit_locked(event);
  for (const auto& event : source.held) emit_locked(event);
  source.held.clear();
}

void Supervisor::emit_locked(const NatsEvent& event) {
  notify_nats_event(event, output_.server_url, output_.latest);
  if (output_.observer) output_.observer(event);
}

natsStatus Supervisor::subscribe_on(natsConnection* nc, Entry& entry) {
  auto closure = std::make_unique<SubscriptionClosure>(SubscriptionClosure{entry.state});
  natsSubscription* raw = nullptr;
  natsStatus status =
      natsConnection_Subscribe(&raw, nc, entry.state->subject.c_str(), on_message, closure.get());
  if (status != NATS_OK) return status;
  SubscriptionHandle sub(raw);
  status = natsSubscription_SetOnCompleteCB(sub.get(), on_subscription_complete, closure.get());
  // On failure the subscription was closed meanwhile (with its connection) and may still be delivering to
  // the closure, which therefore stays alive for good; on success it is nats.c's until completion.
  (void)closure.release();
  if (status != NATS_OK) return status;
  entry.sub = std::move(sub);
  return NATS_OK;
}

Result<std::uint64_t, SubscribeError> Supervisor::subscribe(std::string subject, Deliver deliver) {
  auto state = std::make_shared<SubscriptionState>();
  state->owner = weak_from_this();
  state->subject = std::move(subject);
  state->deliver = std::move(deliver);
  std::lock_guard lock(mutex_);
  Entry entry{std::move(state), nullptr};
  if (connection_) {
    if (const natsStatus s = subscribe_on(connection_->nc(), entry); s != NATS_OK) {
      return Err(SubscribeError{refusal_kind(s), last_error_text(s)});
    }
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
  // Fails only when the connection is closed, and then there is nothing left to unsubscribe from.
  if (it->second.sub) (void)natsSubscription_Unsubscribe(it->second.sub.get());
  subscriptions_.erase(it);
}

}  // namespace korva::korvaprobe::nats
