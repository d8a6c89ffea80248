/*
 * Publishes and subscribes over NATS through a shared supervisor that owns the current connection.
 * Plain publishes use a connection pointer cached in the client and report a refusal at once,
 * while JetStream publishes run on a blocking pool because they wait for the server's
 * acknowledgement. Subscriptions are registered with the supervisor by id and end when their
 * handle is destroyed. Setup prepares the options, starts the supervisor and returns the client
 * with a receiver of connection events.
 */
#include "korvaprobe/nats/client.h"

#include <nats/nats.h>

#include <atomic>
#include <climits>

namespace korva::korvaprobe::nats {
namespace {

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// nats.c takes lengths as int. Without this check, a payload of 2147483648 bytes would turn
// negative in the cast in make_message, so both callers test it first.
bool payload_fits(std::span<const std::uint8_t> payload) {
  return payload.size() <= static_cast<std::size_t>(INT_MAX);
}

// Builds a message that the caller owns. When a header is refused, the half-built message is freed
// on return and the library's status is passed on.
Result<MsgPtr, natsStatus> make_message(const char* subject, std::span<const std::uint8_t> payload,
                                        const Headers& headers) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject, nullptr, reinterpret_cast<const char*>(payload.data()),
                                static_cast<int>(payload.size()));
  if (s != NATS_OK) return Err(s);
  MsgPtr msg(raw);
  for (const auto& [name, value] : headers) {
    // Add, unlike Set, keeps earlier values, so a name given twice is sent with both.
    if ((s = natsMsgHeader_Add(msg.get(), name.c_str(), value.c_str())) != NATS_OK) return Err(s);
  }
  return msg;
}

// Blocks its thread until the acknowledgement, an error or the end of the wait, so it belongs on
// the blocking pool. The shared pointer keeps the connection alive meanwhile, even if the
// supervisor moves on to another.
Result<JetStreamAck, JetStreamPublishError> publish_and_wait(const std::shared_ptr<Connection>& connection,
                                                             const std::string& subject,
                                                             const std::vector<std::uint8_t>& payload,
                                                             const Headers& headers) {
  if (!connection) return Err(JetStreamPublishError{JetStreamErrorKind::NotConnected, "not connected"});
  if (!payload_fits(payload)) {
    return Err(JetStreamPublishError{JetStreamErrorKind::Send, natsStatus_GetText(NATS_MAX_PAYLOAD)});
  }
  auto msg = make_message(subject.c_str(), payload, headers);
  if (!msg) return Err(JetStreamPublishError{JetStreamErrorKind::Send, last_error_text(msg.error())});
  jsPubOptions options;
  if (const natsStatus s = jsPubOptions_Init(&options); s != NATS_OK) {
    return Err(JetStreamPublishError{JetStreamErrorKind::Send, last_error_text(s)});
  }
  options.MaxWait = std::chrono::milliseconds(kJetStreamAckWait).count();
  jsPubAck* ack = nullptr;
  jsErrCode error_code = static_cast<jsErrCode>(0);
  const natsStatus s = js_PublishMsg(&ack, connection->js(), msg->get(), &options, &error_code);
  if (s == NATS_OK) {
    // The stream name is copied into a string before the acknowledgement that holds it is
    // destroyed.
    JetStreamAck out{ack->Stream != nullptr ? ack->Stream : "", ack->Sequence};
    jsPubAck_Destroy(ack);
    return out;
  }
  switch (s) {
    case NATS_TIMEOUT:
      // The text states the wait in fixed words, so it has to change along with kJetStreamAckWait.
      return Err(JetStreamPublishError{JetStreamErrorKind::Timeout, "no acknowledgement within 5 s"});
    case NATS_NO_RESPONDERS:
      return Err(JetStreamPublishError{JetStreamErrorKind::NoResponders, "no responders for the subject"});
    default:
      // A nonzero code means JetStream itself answered with an error; with zero the failure counts
      // as one of sending.
      if (error_code != 0) {
        return Err(
            JetStreamPublishError{JetStreamErrorKind::Ack, last_error_text(s), static_cast<int>(error_code)});
      }
      return Err(JetStreamPublishError{JetStreamErrorKind::Send, last_error_text(s)});
  }
}

}  // namespace

Subscription::Subscription(std::shared_ptr<Supervisor> supervisor, std::uint64_t id)
    : supervisor_(std::move(supervisor)), id_(id) {}

Subscription::~Subscription() {
  if (supervisor_) supervisor_->unsubscribe(id_);
}

// Moving empties the other's supervisor_, so its destructor does not unsubscribe the id that both
// still hold.
Subscription::Subscription(Subscription&& other) noexcept
    : supervisor_(std::move(other.supervisor_)), id_(other.id_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The subscription held so far ends before its id is overwritten, or nothing could end it
    // later.
    if (supervisor_) supervisor_->unsubscribe(id_);
    supervisor_ = std::move(other.supervisor_);
    id_ = other.id_;
  }
  return *this;
}

// Zero means the limit is unknown, as there is no connection or it reports no positive value.
std::uint64_t Client::max_payload() const {
  const auto connection = supervisor_->connection();
  if (!connection) return 0;
  const std::int64_t value = natsConnection_GetMaxPayload(connection->nc());
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// cached_nc_ only borrows from cached_, so the two are replaced together. The generation is stored
// even when there is no connection, and the result is then null.
natsConnection* Client::refresh() {
  auto [connection, generation] = supervisor_->current();
  cached_nc_ = connection ? connection->nc() : nullptr;
  cached_generation_ = generation;
  // The connection held so far is freed here when nobody else uses it any more.
  cached_ = std::move(connection);
  return cached_nc_;
}

Result<void, PublishError> Client::refused(natsStatus status) {
  return Err(PublishError{refusal_kind(status), last_error_text(status)});
}

// Call it only when nc is null or the payload does not fit: any non-null nc is reported as too
// large a payload. With both conditions true, the missing connection is reported.
Result<void, PublishError> Client::refused_before_sending(const natsConnection* nc) {
  if (nc == nullptr) return Err(PublishError{RefusalKind::NotConnected, "no connection to the server yet"});
  return Err(PublishError{RefusalKind::PayloadTooLarge, natsStatus_GetText(NATS_MAX_PAYLOAD)});
}

Result<void, PublishError> Client::publish_with_headers(const char* subject,
                                                        std::span<const std::uint8_t> payload,
                                                        const Headers& headers) {
  natsConnection* nc = connection_for_publish();
  if (nc == nullptr || !payload_fits(payload)) return refused_before_sending(nc);
  auto msg = make_message(subject, payload, headers);
  // Publishing leaves ownership with msg, which frees the message on return. A failure to build it
  // goes through the same refusal path as a failure to publish.
  const natsStatus s = msg ? natsConnection_PublishMsg(nc, msg->get()) : msg.error();
  if (s == NATS_OK) return {};
  return refused(s);
}

Result<void, PublishError> Client::publish_copied(std::string_view subject,
                                                  std::span<const std::uint8_t> payload,
                                                  const Headers* headers) {
  // Short subjects (all of the probe's) are terminated on the stack.
  char buffer[256];
  std::string long_subject;
  const char* terminated = buffer;
  // The terminator needs one byte: 255 characters still fit the buffer, while 256 go to the heap
  // string.
  if (subject.size() < sizeof buffer) {
    subject.copy(buffer, subject.size());
    buffer[subject.size()] = '\0';
  } else {
    long_subject.assign(subject);
    terminated = long_subject.c_str();
  }
  return headers != nullptr ? publish_with_headers(terminated, payload, *headers)
                            : publish_terminated(terminated, payload);
}

// The coroutine body starts only when awaited, so the client must still exist then, and the
// connection used is the one current at that moment.
asio::awaitable<Result<JetStreamAck, JetStreamPublishError>> Client::jetstream_publish(
    std::string subject, std::vector<std::uint8_t> payload, Headers headers) const {
  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [connection = supervisor_->connection(), subject = std::move(subject),
              payload = std::move(payload), headers = std::move(headers)] {
    return publish_and_wait(connection, subject, payload, headers);
  };
  auto outcome = co_await supervisor_->pool().run(std::move(job));
  // The outer result tells whether the pool ran the job, the inner one how the publish went.
  if (!outcome) co_return Err(JetStreamPublishError{JetStreamErrorKind::Send, outcome.error().message});
  co_return std::move(*outcome);
}

// The returned handle keeps the subscription going; discarding it unsubscribes at once.
Result<Subscription, SubscribeError> Client::subscribe(std::string subject, Deliver deliver) const {
  auto id = supervisor_->subscribe(std::move(subject), std::move(deliver));
  if (!id) return Err(std::move(id).error());
  return Subscription(supervisor_, *id);
}

Result<Subscription, SubscribeError> Client::subscribe(std::string subject, runtime::Sender<Message> sender,
                                                       std::size_t max_queued_bytes) const {
  // Bytes held by messages delivered and not yet dropped by the receiver: the channel bounds their count,
  // this their size, as nats.c bounds its own queue of a subscription both ways.
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  return subscribe(std::move(subject), [tx = std::move(sender), queued,
                                        max_queued_bytes](Message&& message) mutable {
    const std::size_t size = message_bytes(message);
    // fetch_add returns the earlier total, hence the second addition. With a limit of 1000 and 700
    // queued, a message of 400 makes 1100, so its 400 are taken back and it is refused. A message
    // larger than the limit never fits.
    if (queued->fetch_add(size) + size > max_queued_bytes) {
      queued->fetch_sub(size);
      return Delivery::Full;
    }
    // A shared_ptr runs its deleter even for a null pointer, so the bytes are given back when the
    // last copy of this token goes, also for a message dropped after a failed send. The captured
    // counter outlives the subscription if messages do.
    message.queued_bytes = std::shared_ptr<void>(nullptr, [queued, size](void*) { queued->fetch_sub(size); });
    auto sent = tx.try_send(std::move(message));
    if (sent) return Delivery::Delivered;
    return sent.error() == runtime::SendError::Full ? Delivery::Full : Delivery::Closed;
  });
}

NatsSetup start_client(PreparedOptions options, const Url& server_url, const asio::any_io_executor& executor,
                       runtime::BlockingPool& pool, EventObserver observer) {
  // The watch starts as Disconnected, so the receiver has a value to read before the first event.
  auto [sender, receiver] = runtime::make_watch<NatsEvent>(Disconnected{});
  EventOutput output{server_url, std::move(sender), std::move(observer)};
  return NatsSetup{Client(Supervisor::start(std::move(options), std::move(output), executor, pool)),
                   std::move(receiver)};
}

Result<NatsSetup, SetupError> setup_nats(const config::Config& settings,
                                         const asio::any_io_executor& executor, runtime::BlockingPool& pool,
                                         EventObserver observer) {
  // Unusable settings are reported here, before a supervisor is started. Later connection trouble
  // does not appear in this result.
  auto prepared = prepare_options(settings);
  if (!prepared) return Err(prepared.error());
  return start_client(std::move(*prepared), settings.url, executor, pool, std::move(observer));
}

}  // namespace korva::korvaprobe::nats
