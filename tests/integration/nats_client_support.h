#pragma once

// Helpers for the tests of the NATS client against real servers.

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvaprobe/nats/client.h"

namespace korva::testing {

// Where the clients of a test run: an io_context on two threads of its own for the supervisor's task, and a
// blocking pool for its connect attempts and the JetStream publishes. Declare it before the clients.
class ClientRuntime {
 public:
  ClientRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientRuntime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  runtime::BlockingPool& pool() { return pool_; }

 private:
  runtime::BlockingPool pool_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The event observer of the tests: keeps every event the client reports, in order.
class EventLog {
 public:
  korvaprobe::nats::EventObserver observer() {
    return [this](const korvaprobe::nats::NatsEvent& event) {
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

  // Waits for a message with this payload.
  bool wait_for_payload(const std::string& payload, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(messages_.begin(), messages_.end(), [&](const korvaprobe::nats::Message& m) {
        return std::string(m.payload.begin(), m.payload.end()) == payload;
      });
    });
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

// Sets up a client whose events go to log; throws when the settings are refused.
inline korvaprobe::nats::Client start_or_throw(const korvaprobe::nats::config::Config& settings,
                                               EventLog& log, ClientRuntime& runtime) {
  auto setup = korvaprobe::nats::setup_nats(settings, runtime.executor(), runtime.pool(), log.observer());
  if (!setup) throw std::runtime_error(setup.error().text);
  return std::move(setup->client);
}

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

}  // namespace korva::testing
