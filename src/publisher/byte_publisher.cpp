#include "publisher/byte_publisher.h"

#include <algorithm>
#include <limits>

#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span_async.h"
#include "runtime/time.h"

namespace korva::publisher::byte_publisher {
namespace {

constexpr const char* kTarget = "publisher::byte_publisher";
// How long elements found queued wait for more to join them in one batch.
constexpr std::chrono::microseconds kGathering{100};

std::string config_debug(const Config& config) {
  return "Config { channel_size: " + std::to_string(config.channel_size) +
         ", maximum_messages_per_pack: " + std::to_string(config.maximum_messages_per_pack) +
         ", retry_publication_delay: " + std::to_string(config.retry_publication_delay.rounded_seconds()) +
         "s }";
}

// Drops the entries at the front that cannot fit into any batch.
void drop_oversized(PackedEntries& pending, std::size_t budget) {
  while (!pending.empty()) {
    const std::size_t size = entry_size(pending.bytes());
    if (size <= budget) return;
    const PackedElement element = entry_element(pending.bytes());
    KORVA_ERROR(kTarget, "oversized message", {"job_id", element.job_id}, {"size", element.payload.size()});
    pending.pop_front(1, size);
  }
}

// The publisher's inbound channel: the runtime channel of elements, or the queue of encoded entries.
class ChannelSource {
 public:
  explicit ChannelSource(runtime::Receiver<PackedElement>& rx) : rx_(rx) {}
  asio::awaitable<std::size_t> recv_many(PackedEntries& out, std::size_t limit) {
    received_.clear();
    const std::size_t n = co_await rx_.recv_many(received_, limit);
    for (const PackedElement& element : received_) out.append(element);
    received_.clear();
    co_return n;
  }
  std::size_t len() const { return rx_.len(); }

 private:
  runtime::Receiver<PackedElement>& rx_;
  std::vector<PackedElement> received_;
};

// The publication with the span entered across its suspensions; without the task of its own when there is
// no span to carry.
asio::awaitable<Result<void, PublishFailure>> within(
    qel_logger::Span span, asio::awaitable<Result<void, PublishFailure>> publication) {
  if (!span) co_return co_await std::move(publication);
  co_return co_await qel_logger::in_span(std::move(span), std::move(publication));
}

template <class Source>
class Task {
 public:
  Task(PackedBytesPublisher& self, Config config, metrics::Metrics& metrics,
       runtime::WatchSender<metrics::Metrics>& metrics_tx, PublisherKind& kind, Source& rx)
      : self_(self), config_(config), metrics_(metrics), metrics_tx_(metrics_tx), kind_(kind), rx_(rx) {}

  asio::awaitable<void> loop(std::uint64_t max_payload) {
    PackedEntries pending;
    for (;;) {
      if (pending.empty()) {
        KORVA_DEBUG(kTarget, "buffer empty, awaiting new elements");
        const std::size_t received = co_await receive(pending);
        KORVA_DEBUG(kTarget, "", {"received_element_count", received});
        if (received == 0) {
          KORVA_WARN(kTarget, "Packed publisher channel closed");
          KORVA_INFO(kTarget, "Stopping packed publisher", {"subject", self_.subject()});
          co_return;
        }
      } else {
        KORVA_TRACE(kTarget, "Sending another batch");
      }
      co_await attempt(pending, max_payload);
    }
  }

 private:
  // Waits for elements when none are queued. When some are queued already (results keep coming), what
  // arrives within a short gathering time joins them, so that a stream of results leaves in full batches
  // instead of one small batch per wake-up; what a wait received is published at once, so that a lone
  // result is never held back.
  asio::awaitable<std::size_t> receive(PackedEntries& pending) {
    const std::size_t limit = config_.maximum_messages_per_pack;
    if constexpr (requires { rx_.try_recv_many(pending, limit); }) {
      if (auto queued = rx_.try_recv_many(pending, limit)) {
        std::size_t received = *queued;
        if (received > 0 && received < limit) {
          co_await runtime::sleep(kGathering);
          received += rx_.try_recv_many(pending, limit - received).value_or(0);
        }
        co_return received;
      }
    }
    co_return co_await rx_.recv_many(pending, limit);
  }

  // One pass: pack, check the connection, publish; on failure the same elements stay pending.
  asio::awaitable<void> attempt(PackedEntries& pending, std::uint64_t max_payload) {
    auto span = KORVA_TRACE_SPAN("publisher::publisher", "publish", {"subject", self_.subject()});
    Headers headers = qel_logger::trace_headers(span);
    const std::size_t budget = payload_budget(max_payload, header_bytes(headers));
    drop_oversized(pending, budget);
    // Everything pending fits nearly always (a pack of results lies far below the maximum payload): then
    // the entries need not be walked again.
    const ByteView all = pending.bytes();
    const Packable packed =
        all.size() <= budget ? Packable{pending.size(), all.size()} : packable(all, budget);
    if (packed.count == 0) co_return;
    // The batch is published straight from the pending bytes: nothing touches them until it is done.
    const ByteView batch = all.first(packed.size);
    KORVA_DEBUG(kTarget, "Attempting to publish packed bytes");
    KORVA_TRACE(kTarget, "", {"pending_packed_elements", rx_.len()});
    if (!kind_.is_connected()) {
      KORVA_WARN(kTarget, "NATS disconnected, delaying publish");
      co_await pause();
      co_return;
    }
    auto published = co_await within(span, kind_.publish(self_.subject(), batch, headers));
    if (!published) {
      KORVA_WARN(kTarget, "Publication failed", {"error", published.error().debug});
      co_await pause();
      co_return;
    }
    KORVA_TRACE(kTarget, "Publication succeeded");
    pending.pop_front(packed.count, packed.size);
    metrics_.transmitted_messages += static_cast<std::uint32_t>(packed.count);
    metrics_.transmitted_packages += 1;
    metrics_.transmitted_bytes += static_cast<std::uint32_t>(packed.size);
    update_metrics();
  }

  asio::awaitable<void> pause() {
    co_await runtime::sleep(config_.retry_publication_delay.to_chrono());
    update_metrics();
  }

  void update_metrics() {
    metrics_.channel_load = static_cast<std::uint32_t>(rx_.len());
    metrics_tx_.send_if_changed(metrics_);
  }

  PackedBytesPublisher& self_;
  Config config_;
  metrics::Metrics& metrics_;
  runtime::WatchSender<metrics::Metrics>& metrics_tx_;
  PublisherKind& kind_;
  Source& rx_;
};

template <class Source>
asio::awaitable<Result<void, RunError>> run_task(PackedBytesPublisher& self, const Config& config,
                                                 metrics::Metrics& metrics,
                                                 runtime::WatchSender<metrics::Metrics>& metrics_tx,
                                                 PublisherKind& kind, Source& rx,
                                                 asio::awaitable<bool> first_connected) {
  KORVA_INFO(kTarget, "Starting packed publisher", {"config", config_debug(config)});
  if (!co_await std::move(first_connected)) {
    KORVA_ERROR(kTarget, to_string(RunError::SenderGone));
    co_return Err(RunError::SenderGone);
  }
  const std::uint64_t max_payload = kind.max_payload();
  KORVA_INFO(kTarget, "received maximum payload size", {"value", max_payload});
  Task<Source> task(self, config, metrics, metrics_tx, kind, rx);
  co_await task.loop(max_payload);
  co_return Result<void, RunError>{};
}

}  // namespace

const char* to_string(RunError error) {
  switch (error) {
    case RunError::SenderGone:
      return "Sender is not alive anymore";
  }
  return "Sender is not alive anymore";
}

PackedBytesPublisher::PackedBytesPublisher(std::string subject, Config config)
    : config_(config),
      subject_(std::move(subject)),
      metrics_tx_(runtime::make_watch(metrics::Metrics{}).first) {}

PackedBytesPublisher PackedBytesPublisher::create(std::string subject, Config config) {
  return PackedBytesPublisher(std::move(subject), config);
}

asio::awaitable<Result<void, RunError>> PackedBytesPublisher::run(PackedBytesPublisher self,
                                                                  std::unique_ptr<PublisherKind> kind,
                                                                  runtime::Receiver<PackedElement> rx,
                                                                  asio::awaitable<bool> first_connected) {
  ChannelSource source(rx);
  co_return co_await run_task(self, self.config_, self.metrics_, self.metrics_tx_, *kind, source,
                              std::move(first_connected));
}

asio::awaitable<Result<void, RunError>> PackedBytesPublisher::run(PackedBytesPublisher self,
                                                                  std::unique_ptr<PublisherKind> kind,
                                                                  ElementReceiver rx,
                                                                  asio::awaitable<bool> first_connected) {
  co_return co_await run_task(self, self.config_, self.metrics_, self.metrics_tx_, *kind, rx,
                              std::move(first_connected));
}

std::size_t header_bytes(const Headers& headers) {
  if (headers.empty()) return 0;
  constexpr std::size_t kStatusLine = 10;  // "NATS/1.0\r\n"
  std::size_t total = kStatusLine + 2;     // and the closing "\r\n"
  for (const auto& [name, value] : headers) total += name.size() + 2 + value.size() + 2;
  return total;
}

std::size_t payload_budget(std::uint64_t max_payload, std::size_t header_bytes) {
  if (max_payload <= header_bytes) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max_payload - header_bytes, std::numeric_limits<std::size_t>::max()));
}

Packable packable(ByteView entries, std::size_t budget) {
  Packable packed;
  while (packed.size < entries.size()) {
    const std::size_t size = entry_size(entries.subspan(packed.size));
    if (packed.size + size > budget) break;
    packed.size += size;
    ++packed.count;
  }
  return packed;
}

}  // namespace korva::publisher::byte_publisher
