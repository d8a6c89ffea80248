#pragma once

// The log as a test sees it: every event of every level and target while the object lives.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qel_logger/subscriber.h"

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

}  // namespace korva::testing
