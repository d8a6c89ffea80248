#include "korvaprobe/nats/client.h"

#include <nats/nats.h>

#include "qel_logger/event.h"

namespace korva::korvaprobe::nats {
namespace {

using qel_logger::Level;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

Result<MsgPtr, natsStatus> make_message(std::string_view subject, std::span<const std::uint8_t> payload,
                                        const Headers& headers) {
  natsMsg* raw = nullptr;
  const std::string subject_text(subject);
  natsStatus s =
      natsMsg_Create(&raw, subject_text.c_str(), nullptr, reinterpret_cast<const char*>(payload.data()),
                     static_cast<int>(payload.size()));
  if (s != NATS_OK) return Err(s);
  MsgPtr msg(raw);
  for (const auto& [name, value] : headers) {
    if ((s = natsMsgHeader_Add(msg.get(), name.c_str(), value.c_str())) != NATS_OK) return Err(s);
  }
  return msg;
}

Result<JetStreamAck, JetStreamPublishError> publish_and_wait(const std::shared_ptr<Connection>& connection,
                                                             const std::string& subject,
                                                             const std::vector<std::uint8_t>& payload,
                                                             const Headers& headers) {
  if (!connection || connection->js == nullptr) {
    return Err(JetStreamPublishError{JetStreamErrorKind::NotConnected, "not connected"});
  }
  auto msg = make_message(subject, payload, headers);
  if (!msg) return Err(JetStreamPublishError{JetStreamErrorKind::Send, last_error_text(msg.error())});
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = std::chrono::milliseconds(kJetStreamAckWait).count();
  jsPubAck* ack = nullptr;
  jsErrCode error_code = static_cast<jsErrCode>(0);
  const natsStatus s = js_PublishMsg(&ack, connection->js, msg->get(), &options, &error_code);
  if (s == NATS_OK) {
    JetStreamAck out{ack->Stream != nullptr ? ack->Stream : "", ack->Sequence};
    jsPubAck_Destroy(ack);
    return out;
  }
  switch (s) {
    case NATS_TIMEOUT:
      return Err(JetStreamPublishError{JetStreamErrorKind::Timeout, "no acknowledgement within 5 s"});
    case NATS_NO_RESPONDERS:
      return Err(JetStreamPublishError{JetStreamErrorKind::NoResponders, "no responders for the subject"});
    default:
      if (error_code != 0) {
        return Err(
            JetStreamPublishError{JetStreamErrorKind::Ack, last_error_text(s), static_cast<int>(error_code)});
      }
      return Err(JetStreamPublishError{JetStreamErrorKind::Send, last_error_text(s)});
  }
}

}  // namespace

void log_nats_event(const NatsEvent& event, const Url& server_url) {
  constexpr const char* kTarget = "korvaprobe::nats";
  const std::string server = server_url.redacted_text();
  struct Log {
    const std::string& server;
    void operator()(const Connected&) const {
      KORVA_INFO(kTarget, "Established connection", {"nats_server", server});
    }
    void operator()(const Disconnected&) const {
      KORVA_WARN(kTarget, "Lost connection", {"nats_server", server});
    }
    void operator()(const LameDuckMode&) const {
      KORVA_DEBUG(kTarget, "Entered 'Lame Duck' Mode", {"nats_server", server});
    }
    void operator()(const Draining&) const {
      KORVA_WARN(kTarget, "Server is draining", {"nats_server", server});
    }
    void operator()(const Closed&) const {
      KORVA_ERROR(kTarget, "Connection closed", {"nats_server", server});
    }
    void operator()(const SlowConsumer& e) const {
      KORVA_DEBUG(kTarget, "Detected slow consumer", {"nats_server", server},
                  {"subscription_id", e.subscription_id});
    }
    void operator()(const ServerError& e) const {
      KORVA_ERROR(kTarget, "Server error", {"nats_server", server}, {"error", e.error});
    }
    void operator()(const ClientError& e) const {
      KORVA_ERROR(kTarget, "Client error", {"nats_server", server}, {"error", e.error});
    }
  };
  std::visit(Log{server}, event);
}

std::string display(const JetStreamPublishError& error) {
  switch (error.kind) {
    case JetStreamErrorKind::NotConnected:
      return "JetStream publish failed: not connected";
    case JetStreamErrorKind::Send:
      return "JetStream publish failed: " + error.text;
    case JetStreamErrorKind::Timeout:
      return "JetStream publish failed: timed out waiting for the acknowledgement";
    case JetStreamErrorKind::NoResponders:
      return "JetStream publish failed: no responders (no stream for the subject)";
    case JetStreamErrorKind::Ack:
      return "JetStream publish failed: error acknowledgement " + std::to_string(error.error_code) + ": " +
             error.text;
  }
  return "JetStream publish failed";
}

Subscription::Subscription(std::shared_ptr<Supervisor> supervisor, std::uint64_t id)
    : supervisor_(std::move(supervisor)), id_(id) {}

Subscription::~Subscription() {
  if (supervisor_) supervisor_->unsubscribe(id_);
}

Subscription::Subscription(Subscription&& other) noexcept
    : supervisor_(std::move(other.supervisor_)), id_(other.id_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (supervisor_) supervisor_->unsubscribe(id_);
    supervisor_ = std::move(other.supervisor_);
    id_ = other.id_;
  }
  return *this;
}

std::uint64_t Client::max_payload() const {
  const Connection* connection = supervisor_->current();
  if (!connection) return 0;
  const std::int64_t value = natsConnection_GetMaxPayload(connection->nc);
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

Result<void, PublishError> Client::publish(std::string_view subject, std::span<const std::uint8_t> payload,
                                           const Headers& headers) const {
  const Connection* connection = supervisor_->current();
  if (!connection) return Err(PublishError{"NotConnected", "no connection to the server yet"});
  natsStatus s = NATS_OK;
  if (headers.empty()) {
    // nats.c wants a terminated subject; short ones (all of the probe's) need no allocation.
    char buffer[256];
    std::string long_subject;
    const char* subject_text = buffer;
    if (subject.size() < sizeof buffer) {
      subject.copy(buffer, subject.size());
      buffer[subject.size()] = '\0';
    } else {
      long_subject.assign(subject);
      subject_text = long_subject.c_str();
    }
    s = natsConnection_Publish(connection->nc, subject_text, payload.data(),
                               static_cast<int>(payload.size()));
  } else {
    auto msg = make_message(subject, payload, headers);
    s = msg ? natsConnection_PublishMsg(connection->nc, msg->get()) : msg.error();
  }
  if (s == NATS_OK) return {};
  return Err(PublishError{natsStatus_GetText(s), last_error_text(s)});
}

asio::awaitable<Result<JetStreamAck, JetStreamPublishError>> Client::jetstream_publish(
    std::string subject, std::vector<std::uint8_t> payload, Headers headers) const {
  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [connection = supervisor_->connection(), subject = std::move(subject),
              payload = std::move(payload), headers = std::move(headers)] {
    return publish_and_wait(connection, subject, payload, headers);
  };
  auto outcome = co_await pool_->run(std::move(job));
  if (!outcome) co_return Err(JetStreamPublishError{JetStreamErrorKind::Send, outcome.error().message});
  co_return std::move(*outcome);
}

Result<Subscription, std::string> Client::subscribe(std::string subject, Deliver deliver) const {
  auto id = supervisor_->subscribe(std::move(subject), std::move(deliver));
  if (!id) return Err(id.error());
  return Subscription(supervisor_, *id);
}

Result<Subscription, std::string> Client::subscribe(std::string subject,
                                                    runtime::Sender<Message> sender) const {
  return subscribe(std::move(subject), [tx = std::move(sender)](Message&& message) mutable {
    auto sent = tx.try_send(std::move(message));
    if (sent) return Delivery::Delivered;
    return sent.error() == runtime::SendError::Full ? Delivery::Full : Delivery::Closed;
  });
}

Result<Client, SetupError> connect(const config::Config& settings, EventSink notify,
                                   runtime::BlockingPool& pool) {
  auto prepared = prepare_options(settings);
  if (!prepared) return Err(prepared.error());
  return Client(Supervisor::start(std::move(*prepared), std::move(notify)), pool);
}

void notify_nats_event(const NatsEvent& event, const Url& server_url,
                       runtime::WatchSender<NatsEvent>& latest) {
  log_nats_event(event, server_url);
  latest.send(event);
}

Result<NatsSetup, SetupError> setup_nats(const config::Config& settings, runtime::BlockingPool& pool) {
  auto [sender, receiver] = runtime::make_watch<NatsEvent>(Disconnected{});
  auto latest = std::make_shared<runtime::WatchSender<NatsEvent>>(std::move(sender));
  auto client = connect(
      settings,
      [latest, url = settings.url](const NatsEvent& event) { notify_nats_event(event, url, *latest); }, pool);
  if (!client) return Err(client.error());
  return NatsSetup{std::move(*client), std::move(receiver)};
}

}  // namespace korva::korvaprobe::nats
