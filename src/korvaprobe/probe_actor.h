#pragma once

// The probe actor: the probe's one point of contact for the core's requests. The main body makes the seven
// request subscriptions with `create_subscriptions`, builds the `Probe` and spawns `run_probe`. The task
// waits at once for the stop signal, the heartbeat timer and a message on any subscription, from a random
// start branch, and serves one message at a time to completion: the information handlers (probe/info.h) and
// the job handlers (the builders of probe/job.h), each inside a TRACE span whose parent comes from the
// message's "traceparent" header. Replies and heartbeats carry the trace-context headers of the current span.
//
//   auto subscriptions = create_subscriptions(client, config.id);          // ProbeStartError on failure
//   Probe probe{config, std::move(key_pair), catalog, client, std::move(*subscriptions), std::move(tx)};
//   co_await run_probe(std::move(probe), shutdown, Uuid::new_v4());        // ends when the token is
//   cancelled
//
// Requests wait in their subscription's channel while a handler runs; a channel holds as many messages as
// the NATS client's own pending limit of a subscription (65536), so the core's requests queue under load and
// only beyond that bound are dropped (and reported as a slow consumer by the NATS layer).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "korvaprobe/nats/client.h"
#include "momo/momo_store.h"
#include "probe/config.h"
#include "probe/job_command.h"
#include "qel_crypto/key_pair.h"
#include "qel_logger/span.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "subjects/uuid.h"

namespace korva::korvaprobe {

struct ProbeStartError {
  enum class Kind : std::uint8_t { InformationSubscription, JobSubcription, Cryptography };
  Kind kind;
  std::string inner;  // the client's subscribe error; nothing for Cryptography

  // "Could not subscribe to information request subjects (...)", "Could not set up cryptography", ...
  std::string text() const;
  // "InformationSubscription(...)", "JobSubcription(...)", "Cryptography".
  std::string debug() const;
};

// Messages a subscription's channel holds while the actor is busy: nats.c's default pending limit.
inline constexpr std::size_t kRequestQueueCapacity = 65536;

struct RequestSubscription {
  nats::Subscription subscription;
  runtime::Receiver<nats::Message> messages;
};

// In the order of the actor's select: info, modules, mim, create, delete, trigger, clear.
struct ProbeSubscriptions {
  std::vector<RequestSubscription> subscriptions;
};

// Subscribes to the seven request subjects of the probe; on a failure the subscriptions already made are
// dropped.
Result<ProbeSubscriptions, ProbeStartError> create_subscriptions(const nats::Client& client,
                                                                 const Uuid& probe_id);

struct Probe {
  probe::Config config;
  qel_crypto::KeyPair key_pair;
  momo::ModuleCatalog catalog;
  nats::Client nats;
  ProbeSubscriptions subscriptions;
  runtime::Sender<probe::JobCommand> scheduler;
  std::optional<std::uint32_t> session_protocol_version;
};

// The task body; returns success once the token is cancelled. Dropping the probe unsubscribes and closes the
// job command channel for the scheduler.
asio::awaitable<Result<void, ProbeStartError>> run_probe(Probe probe, runtime::CancellationToken shutdown,
                                                         Uuid heartbeat_id);

// The header map of a reply: makes the message's trace context the parent of the handler's span, before the
// span is entered (logging TRACE "Could not extract tracing context from NATS message." when the message has
// none), and returns the span's trace headers.
nats::Headers set_parent_from_nats_headers(const nats::Message& message, qel_logger::Span& span);

// The message as the TRACE lines show it: subject, reply subject, headers and the payload's length (its
// bytes are left out, as a request may carry settings in clear).
std::string message_debug(const nats::Message& message);

}  // namespace korva::korvaprobe
