#pragma once

// The packed byte publisher: one task per publisher channel. It waits for the first Connected event, reads
// the server's maximum payload once, then receives up to maximum_messages_per_pack elements at a time, packs
// as many as fit into one PackedBatch and publishes it through its kind, retrying the same elements every
// retry_publication_delay, without limit, while NATS is away or a publication fails. Nothing new is received
// while elements are pending, so a publisher that cannot publish fills its channel and the writers drop.
//
// Packing counts what the server counts: the batch's real encoded size plus the bytes of the message's
// headers, against the maximum payload. So every batch it makes can be accepted. An element that cannot fit
// even alone is dropped with the ERROR line "oversized message" (fields job_id, size) instead of stalling the
// elements behind it.
//
//   auto publisher = PackedBytesPublisher::create(subject, config);
//   auto metrics = publisher.metrics();
//   co_await PackedBytesPublisher::run(std::move(publisher), std::move(kind), std::move(rx),
//   first_connected);

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "protobuf_messages/packed_element.h"
#include "publisher/byte_publisher/metrics.h"
#include "publisher/config.h"
#include "publisher/element_queue.h"
#include "publisher/packed_entries.h"
#include "publisher/publisher.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace korva::publisher::byte_publisher {

using protobuf_messages::PackedElement;

// Why a publisher could not start.
enum class RunError {
  SenderGone,  // "Sender is not alive anymore": the connection events ended before a Connected event
};
const char* to_string(RunError error);

class PackedBytesPublisher {
 public:
  static PackedBytesPublisher create(std::string subject, Config config);

  // A new receiver of the publisher's metrics; its first value is all zero.
  runtime::WatchReceiver<metrics::Metrics> metrics() const { return metrics_tx_.subscribe(); }
  const std::string& subject() const { return subject_; }

  // The task. `first_connected` completes with true at the first Connected event (at once when the latest
  // event is one), false when the events' sender is gone first. Ends when the channel is closed and drained.
  static asio::awaitable<Result<void, RunError>> run(PackedBytesPublisher self,
                                                     std::unique_ptr<PublisherKind> kind,
                                                     runtime::Receiver<PackedElement> rx,
                                                     asio::awaitable<bool> first_connected);
  // The same over the queue of encoded entries (the fast lane).
  static asio::awaitable<Result<void, RunError>> run(PackedBytesPublisher self,
                                                     std::unique_ptr<PublisherKind> kind, ElementReceiver rx,
                                                     asio::awaitable<bool> first_connected);

 private:
  PackedBytesPublisher(std::string subject, Config config);

  Config config_;
  metrics::Metrics metrics_;
  std::string subject_;
  runtime::WatchSender<metrics::Metrics> metrics_tx_;
};

// Bytes the headers add to a message as the server counts them against the maximum payload: the
// "NATS/1.0\r\n" line, "name: value\r\n" per header and the closing "\r\n"; 0 without headers.
std::size_t header_bytes(const Headers& headers);

// The bytes a batch may have under the server's maximum payload when its headers take `header_bytes` of
// it: 0 when the headers alone reach it. A maximum beyond what size_t holds (a 32-bit build and a server
// announcing 4 GiB or more) limits nothing there, so it is capped instead of cut to its low bits.
std::size_t payload_budget(std::uint64_t max_payload, std::size_t header_bytes);

// How many whole entries from the front of `entries` fit into one batch of at most `budget` bytes, and their
// bytes.
struct Packable {
  std::size_t count = 0;
  std::size_t size = 0;
};
Packable packable(ByteView entries, std::size_t budget);

}  // namespace korva::publisher::byte_publisher
