#include "publisher/byte_publisher.h"

#include <algorithm>

#include "protobuf_messages/encode.h"
#include "qel_logger/event.h"
#include "qel_logger/span_async.h"
#include "runtime/time.h"

namespace korva::publisher::byte_publisher {
namespace {

constexpr const char* kTarget = "publisher::byte_publisher";
// Room reserved up front for the pending elements; a larger pack size grows the buffer only when the channel
// really holds that many (the configured size may be billions).
constexpr std::size_t kReservedElements = 4096;

std::string config_debug(const Config& config) {
  return "Config { channel_size: " + std::to_string(config.channel_size) +
         ", maximum_messages_per_pack: " + std::to_string(config.maximum_messages_per_pack) +
         ", retry_publication_delay: " + std::to_string(config.retry_publication_delay.rounded_seconds()) +
         "s }";
}

std::size_t entry_bytes(const PackedElement& element) {
  return protobuf_messages::encoded_len_packed_batch(std::span<const PackedElement>(&element, 1));
}

// Drops the elements at the front that cannot fit into any batch.
void drop_oversized(std::vector<PackedElement>& pending, std::size_t budget) {
  std::size_t dropped = 0;
  while (dropped < pending.size() && entry_bytes(pending[dropped]) > budget) {
    KORVA_ERROR(kTarget, "oversized message", {"job_id", pending[dropped].job_id},
                {"size", pending[dropped].payload.size()});
    ++dropped;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
}

// The publication with the span entered across its suspensions; without the task of its own when there is
// no span to carry.
asio::awaitable<Result<void, PublishFailure>> within(
    qel_logger::Span span, asio::awaitable<Result<void, PublishFailure>> publication) {
  if (!span) co_return co_await std::move(publication);
  co_return co_await qel_logger::in_span(std::move(span), std::move(publication));
}

class Task {
 public:
  Task(PackedBytesPublisher& self, Config config, metrics::Metrics& metrics,
       runtime::WatchSender<metrics::Metrics>& metrics_tx, PublisherKind& kind,
       runtime::Receiver<PackedElement>& rx)
      : self_(self), config_(config), metrics_(metrics), metrics_tx_(metrics_tx), kind_(kind), rx_(rx) {}

  asio::awaitable<void> loop(std::uint64_t max_payload) {
    std::vector<PackedElement> pending;
    pending.reserve(std::min<std::size_t>(config_.maximum_messages_per_pack, kReservedElements));
    for (;;) {
      if (pending.empty()) {
        KORVA_DEBUG(kTarget, "buffer empty, awaiting new elements");
        const std::size_t received = co_await rx_.recv_many(pending, config_.maximum_messages_per_pack);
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
  // One pass: pack, check the connection, publish; on failure the same elements stay pending.
  asio::awaitable<void> attempt(std::vector<PackedElement>& pending, std::uint64_t max_payload) {
    auto span = KORVA_TRACE_SPAN("publisher::publisher", "publish", {"subject", self_.subject()});
    Headers headers = qel_logger::trace_headers(span);
    const std::size_t extra = header_bytes(headers);
    const std::size_t budget = max_payload > extra ? static_cast<std::size_t>(max_payload - extra) : 0;
    drop_oversized(pending, budget);
    const std::size_t count = packable(pending, budget);
    if (count == 0) co_return;
    protobuf_messages::Bytes batch =
        protobuf_messages::encode_packed_batch(std::span<const PackedElement>(pending.data(), count));
    const std::size_t batch_length = batch.size();
    KORVA_DEBUG(kTarget, "Attempting to publish packed bytes");
    KORVA_TRACE(kTarget, "", {"pending_packed_elements", rx_.len()});
    if (!kind_.is_connected()) {
      KORVA_WARN(kTarget, "NATS disconnected, delaying publish");
      co_await pause();
      co_return;
    }
    auto published =
        co_await within(span, kind_.publish(self_.subject(), std::move(batch), std::move(headers)));
    if (!published) {
      KORVA_WARN(kTarget, "Publication failed", {"error", published.error().debug});
      co_await pause();
      co_return;
    }
    KORVA_TRACE(kTarget, "Publication succeeded");
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    metrics_.transmitted_messages += static_cast<std::uint32_t>(count);
    metrics_.transmitted_packages += 1;
    metrics_.transmitted_bytes += static_cast<std::uint32_t>(batch_length);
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
  runtime::Receiver<PackedElement>& rx_;
};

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
  KORVA_INFO(kTarget, "Starting packed publisher", {"config", config_debug(self.config_)});
  if (!co_await std::move(first_connected)) {
    KORVA_ERROR(kTarget, to_string(RunError::SenderGone));
    co_return Err(RunError::SenderGone);
  }
  const std::uint64_t max_payload = kind->max_payload();
  KORVA_INFO(kTarget, "received maximum payload size", {"value", max_payload});
  Task task(self, self.config_, self.metrics_, self.metrics_tx_, *kind, rx);
  co_await task.loop(max_payload);
  co_return Result<void, RunError>{};
}

std::size_t header_bytes(const Headers& headers) {
  if (headers.empty()) return 0;
  constexpr std::size_t kStatusLine = 10;  // "NATS/1.0\r\n"
  std::size_t total = kStatusLine + 2;     // and the closing "\r\n"
  for (const auto& [name, value] : headers) total += name.size() + 2 + value.size() + 2;
  return total;
}

std::size_t packable(std::span<const PackedElement> pending, std::size_t budget) {
  std::size_t total = 0;
  std::size_t count = 0;
  for (const PackedElement& element : pending) {
    total += entry_bytes(element);
    if (total > budget) break;
    ++count;
  }
  return count;
}

}  // namespace korva::publisher::byte_publisher
