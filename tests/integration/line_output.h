/*
 * Collects formatted log events in a buffer under a mutex and writes them to standard output with
 * plain write calls, after each event or at the next flush.
 */
#pragma once

// A log output for the helper programs: one line per event ("LEVEL target message") on standard output,
// written at once or only when flushed.

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "qel_logger/subscriber.h"

namespace korva::testing {

class LineOutput : public qel_logger::Output {
 public:
  explicit LineOutput(bool buffered) : buffered_(buffered) {}
  bool enabled(qel_logger::Level, std::string_view) const override { return true; }
  void on_event(const qel_logger::Event& event) override {
    std::lock_guard lock(mutex_);
    buffer_ += std::string(qel_logger::level_name(event.level)) + " " + std::string(event.target) + " " +
               std::string(event.message) + "\n";
    if (!buffered_) write_out();
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    write_out();
  }

  static void install(bool buffered) {
    auto subscriber = std::make_shared<qel_logger::Subscriber>();
    subscriber->outputs.push_back(std::make_shared<LineOutput>(buffered));
    qel_logger::install(subscriber);
  }

 private:
  // The caller must hold the mutex. A partial write carries on from `done`; after an error the
  // rest is discarded, so the buffer ends up empty either way.
  void write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  bool buffered_;
  std::mutex mutex_;
  std::string buffer_;
};

inline void print_line(const std::string& line) {
  const std::string text = line + "\n";
  // Goes straight to the descriptor, so it comes out ahead of lines that a buffered LineOutput
  // still holds.
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace korva::testing
