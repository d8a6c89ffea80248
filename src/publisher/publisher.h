#pragma once

// Publisher kinds: what the packed byte publisher asks of NATS. Three operations: whether the client is
// connected, the server's maximum payload, and publishing one batch with its headers.
//
//   NatsPublisher       plain publish (fast lane); success means the client queued the message
//   JetStreamPublisher  JetStream publish (job data); success is the stream's acknowledgement within 5 s
//
// Both are written over the NATS client type of the program, which must offer connection_state() (an enum
// with Connected), max_payload(), publish(subject, bytes, headers) and the awaitable
// jetstream_publish(subject, bytes, headers) with its API prefix "$JS.API" and 5 s acknowledgement wait.
// Their errors are shown through publish_error_debug(error), found beside the error types. The kinds never
// retry; a kind is used by one task at a time. The subject, the batch's bytes and the headers a publication
// is given stay valid and unchanged until it completes: the plain publish hands them to the client as they
// are (it copies them into its buffer before it returns), JetStream copies them for the blocking pool.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "protobuf_messages/bytes.h"
#include "qel_logger/trace_headers.h"

namespace korva::publisher {

using Headers = qel_logger::TraceHeaders;

// A publication that failed, in the debug form of the kind's error.
struct PublishFailure {
  std::string debug;
};

class PublisherKind {
 public:
  virtual ~PublisherKind() = default;
  virtual bool is_connected() const = 0;
  // Bytes of payload and headers one message may carry, from the server's last INFO.
  virtual std::uint64_t max_payload() const = 0;
  virtual asio::awaitable<Result<void, PublishFailure>> publish(const std::string& subject,
                                                                protobuf_messages::ByteView batch,
                                                                const Headers& headers) = 0;
};

template <class Client>
class NatsPublisher final : public PublisherKind {
 public:
  explicit NatsPublisher(Client client) : client_(std::move(client)) {}

  bool is_connected() const override { return connected(client_); }
  std::uint64_t max_payload() const override { return client_.max_payload(); }
  asio::awaitable<Result<void, PublishFailure>> publish(const std::string& subject,
                                                        protobuf_messages::ByteView batch,
                                                        const Headers& headers) override {
    auto published = client_.publish(subject, batch, headers);
    if (!published) co_return Err(PublishFailure{publish_error_debug(published.error())});
    co_return Result<void, PublishFailure>{};
  }

  template <class C>
  static bool connected(const C& client) {
    return client.connection_state() == decltype(client.connection_state())::Connected;
  }

 private:
  Client client_;
};

template <class Client>
class JetStreamPublisher final : public PublisherKind {
 public:
  explicit JetStreamPublisher(Client client) : client_(std::move(client)) {}

  bool is_connected() const override { return NatsPublisher<Client>::connected(client_); }
  std::uint64_t max_payload() const override { return client_.max_payload(); }
  asio::awaitable<Result<void, PublishFailure>> publish(const std::string& subject,
                                                        protobuf_messages::ByteView batch,
                                                        const Headers& headers) override {
    auto acknowledged = co_await client_.jetstream_publish(
        subject, protobuf_messages::Bytes(batch.begin(), batch.end()), headers);
    if (!acknowledged) co_return Err(PublishFailure{publish_error_debug(acknowledged.error())});
    co_return Result<void, PublishFailure>{};
  }

 private:
  Client client_;
};

}  // namespace korva::publisher
