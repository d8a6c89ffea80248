#pragma once

// Helpers of the result path tests: a captured log, channel draining and decoding of queued elements.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protobuf_messages/packed_element.h"
#include "qel_logger/subscriber.h"
#include "runtime/channel.h"
#include "zephon.pb.h"

namespace korva::testing {

// Every event of every level and target while it lives.
class CapturedLog {
 public:
  CapturedLog() : output_(std::make_shared<qel_logger::CaptureOutput>()) {
    auto subscriber = std::make_shared<qel_logger::Subscriber>();
    subscriber->outputs.push_back(output_);
    qel_logger::install(std::move(subscriber));
  }
  ~CapturedLog() { qel_logger::uninstall(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<qel_logger::CapturedEvent> events() const { return output_->events(); }
  std::vector<qel_logger::CapturedEvent> events_of(std::string_view target) const {
    std::vector<qel_logger::CapturedEvent> out;
    for (auto& e : events()) {
      if (e.target == target) out.push_back(std::move(e));
    }
    return out;
  }
  bool contains(std::string_view message, std::optional<qel_logger::Level> level = std::nullopt) const {
    return output_->contains(message, level);
  }

 private:
  std::shared_ptr<qel_logger::CaptureOutput> output_;
};

// The elements queued in a channel right now, taken out.
inline std::vector<protobuf_messages::PackedElement> drain(
    runtime::Receiver<protobuf_messages::PackedElement>& rx) {
  std::vector<protobuf_messages::PackedElement> out;
  while (auto element = rx.try_recv()) out.push_back(std::move(*element));
  return out;
}

inline ::zephon::JobDataMessage job_data_of(const protobuf_messages::PackedElement& element) {
  ::zephon::JobDataMessage message;
  message.ParseFromArray(element.payload.data(), static_cast<int>(element.payload.size()));
  return message;
}

}  // namespace korva::testing
