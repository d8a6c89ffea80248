#pragma once

// Helpers for the tests of the NATS client against real servers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvaprobe/nats/client.h"

namespace korva::testing {

// The event callback of the tests: logs each event like the probe and keeps it.
class EventLog {
 public:
  korvaprobe::nats::EventSink sink(const korvaprobe::Url& server_url) {
    return [this, server_url](const korvaprobe::nats::NatsEvent& event) {
      korvaprobe::nats::log_nats_event(event, server_url);
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }

  std::vector<korvaprobe::nats::NatsEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until some event from position `from` on satisfies pred; returns its position, or -1.
  template <class Pred>
  int wait_for(Pred pred, std::size_t from = 0, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <class E>
  int wait_for_kind(std::size_t from = 0, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return wait_for([](const korvaprobe::nats::NatsEvent& e) { return std::holds_alternative<E>(e); }, from,
                    timeout);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<korvaprobe::nats::NatsEvent> events_;
};

// Messages received by a subscription.
class Inbox {
 public:
  korvaprobe::nats::Deliver deliver() {
    return [this](korvaprobe::nats::Message&& message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
      return korvaprobe::nats::Delivery::Delivered;
    };
  }

  bool wait_for_count(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }

  std::vector<korvaprobe::nats::Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<korvaprobe::nats::Message> messages_;
};

// NATS settings for a URL text (which must be valid) and an authentication.
inline korvaprobe::nats::config::Config settings_for(const std::string& url,
                                                     korvaprobe::nats::Authentication auth = {}) {
  korvaprobe::nats::config::Config settings;
  auto parsed = korvaprobe::nats::parse_nats_url(url);
  if (!parsed) throw std::runtime_error("bad URL in a test: " + url);
  settings.url = std::move(*parsed);
  settings.authentication = std::move(auth);
  return settings;
}

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

}  // namespace korva::testing
