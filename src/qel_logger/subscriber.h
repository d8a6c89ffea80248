#pragma once

// The process-wide subscriber: a global filter consulted before anything is formatted, then a list of
// outputs, each behind its own level.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_logger/event.h"
#include "qel_logger/filter.h"

namespace korva::qel_logger {

class Output {
 public:
  virtual ~Output() = default;
  // The output's own level filter, applied after the global filter.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  // A span was entered or exited on the current thread or task (only spans the global filter admits).
  virtual void on_span_enter(const SpanData&) {}
  virtual void on_span_exit(const SpanData&) {}
  // The last handle on a span went.
  virtual void on_span_close(const SpanData&) {}
  // Writes out whatever the output still buffers.
  virtual void flush() {}
};

struct Subscriber {
  // Absent: everything passes.
  std::optional<Filter> filter;
  std::vector<std::shared_ptr<Output>> outputs;
};

// Installs the subscriber for every thread, replacing the one installed before (if any).
void install(std::shared_ptr<const Subscriber> subscriber);
// Removes the installed subscriber; events go nowhere afterwards.
void uninstall();
// The installed subscriber, or null.
std::shared_ptr<const Subscriber> installed();
// The installed subscriber as this thread last saw it (cheap; refreshed when the subscriber changes).
const std::shared_ptr<const Subscriber>& current_subscriber();
// Flushes every output of the installed subscriber.
void flush_all();

// An event as a test sees it afterwards, with owned strings.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The text of a field, or nothing when the event has no field of that name.
  std::optional<std::string> field(std::string_view name) const;
};

// An output that keeps every event it sees, for tests.
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(Level min_level = Level::Trace) : min_level_(min_level) {}
  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }
  void on_event(const Event& event) override;

  std::vector<CapturedEvent> events() const;
  // Whether some event has exactly this message (and, when given, this level).
  bool contains(std::string_view message, std::optional<Level> level = std::nullopt) const;
  // Whether some event's message starts with this text.
  bool contains_prefix(std::string_view prefix) const;

 private:
  Level min_level_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installs a subscriber with a single CaptureOutput for the lifetime of this object (tests only), and
// restores the previously installed subscriber afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureOutput& output() { return *output_; }
  CaptureOutput* operator->() { return output_.get(); }

 private:
  std::shared_ptr<CaptureOutput> output_;
  std::shared_ptr<const Subscriber> previous_;
};

}  // namespace korva::qel_logger
