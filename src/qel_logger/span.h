#pragma once

// Spans: named stretches of work with a level, a target and fields. Events logged while a span is entered
// happen "in" it; the outputs show the enclosing spans and export them as OpenTelemetry spans.
//
//   auto span = KORVA_SPAN(Level::Trace, "probe::job", "on_create_job_request", {"job_id", id});
//   if (auto parent = parse_traceparent(header)) span.set_parent(*parent);
//   auto entered = span.enter();
//
// The current span lives in a span stack. Each thread has its own; code running under the coroutine
// carrier of "qel_logger/span_async.h" uses one stack per task instead, so that a coroutine that
// suspends on one thread and resumes on another keeps its spans.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_logger/event.h"
#include "qel_logger/filter.h"
#include "qel_logger/trace_context.h"

namespace korva::qel_logger {

struct Subscriber;

struct OwnedField {
  std::string name;
  FieldValue value;
};

// An event that happened inside a span, kept for the span export.
struct SpanEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<OwnedField> fields;
  std::chrono::system_clock::time_point time;
};

struct SpanData {
  Level level;
  std::string_view target;  // constant per call site
  std::string_view name;    // constant per call site
  std::vector<OwnedField> fields;
  const char* file = "";
  int line = 0;

  // The enclosing span in this process (kept alive by its children), or null.
  std::shared_ptr<SpanData> parent;
  // This span's own ids; the trace id is that of its parent.
  SpanContext context;
  // The parent's span id: from `parent` or from a remote context; all zero for a root.
  SpanId parent_span_id{};
  // The level span directives of the global filter grant to events inside this span.
  std::optional<LevelFilter> scope_level;
  std::chrono::system_clock::time_point start;

  // The subscriber the span was recorded by; told when the span closes.
  std::shared_ptr<const Subscriber> subscriber;

  // Events inside the span, kept only when an output asks for them.
  mutable std::mutex events_mutex;
  mutable std::vector<SpanEvent> events;
  mutable std::size_t dropped_events = 0;

  SpanData() = default;
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;
  // The span closes when its last handle goes: every output hears of it.
  ~SpanData();
};

class SpanGuard;
class SpanStack;

// A shared handle on a span; copies name the same span. An empty handle (a span no filter admits) does
// nothing when entered.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  // Records a span whose parent is the current span (or `parent` when given), when the global filter
  // admits it; otherwise returns an empty handle.
  static Span create(Level level, std::string_view target, std::string_view name, const char* file, int line,
                     std::initializer_list<Field> fields, const Span* parent = nullptr);

  // The innermost entered span of the current task or thread; empty when there is none.
  static Span current();

  // Takes the trace id and parent span id from a remote context (a W3C "traceparent"). Call before the
  // span is entered or has children.
  void set_parent(const SpanContext& remote);

  // Makes this span current until the guard goes, and writes the "enter" and "exit" lines. Entering an
  // empty span costs an inline test; the rest is out of line.
  [[nodiscard]] SpanGuard enter() const;

  bool is_none() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  // The span's trace context; nothing for an empty handle.
  std::optional<SpanContext> context() const;
  const std::shared_ptr<SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<SpanData> data_;
};

class SpanGuard {
 public:
  SpanGuard() = default;
  explicit SpanGuard(const std::shared_ptr<SpanData>& span);
  SpanGuard(SpanGuard&& other) noexcept = default;
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  void exit();
  std::shared_ptr<SpanData> span_;
  // The stack the span was entered on; the exit leaves that one, whichever thread drops the guard.
  std::shared_ptr<SpanStack> origin_;
};

inline SpanGuard Span::enter() const { return data_ ? SpanGuard(data_) : SpanGuard(); }

// The entered spans of one thread or one task, innermost last. Locked, because tasks spawned from a task
// share its stack and may run at once on several threads, and a guard may be dropped on another thread.
class SpanStack {
 public:
  void push(std::shared_ptr<SpanData> span);
  // Leaves the innermost entry of this span: exits need not come in the order of the enters.
  void remove(const SpanData* span);
  // The innermost entered span, or null.
  std::shared_ptr<SpanData> top() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SpanData>> entered_;
};

// The stack that Span::enter and Span::current use on this thread right now.
const std::shared_ptr<SpanStack>& current_span_stack();

// Makes `stack` the current span stack of this thread until the object goes. The stack must outlive it.
class ScopedSpanStack {
 public:
  explicit ScopedSpanStack(const std::shared_ptr<SpanStack>& stack);
  ~ScopedSpanStack();
  ScopedSpanStack(const ScopedSpanStack&) = delete;
  ScopedSpanStack& operator=(const ScopedSpanStack&) = delete;

 private:
  const std::shared_ptr<SpanStack>* previous_;
};

}  // namespace korva::qel_logger

#define KORVA_SPAN(level, target, name, ...)                                                          \
  ([&]() -> ::korva::qel_logger::Span {                                                               \
    static ::korva::qel_logger::Callsite korva_span_callsite_{target, true};                          \
    const ::korva::qel_logger::Level korva_span_level_ = (level);                                     \
    if (!korva_span_callsite_.enabled(korva_span_level_)) return {};                                  \
    return ::korva::qel_logger::Span::create(korva_span_level_, (target), (name), __FILE__, __LINE__, \
                                             {__VA_ARGS__});                                          \
  }())

#define KORVA_TRACE_SPAN(target, name, ...) \
  KORVA_SPAN(::korva::qel_logger::Level::Trace, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_DEBUG_SPAN(target, name, ...) \
  KORVA_SPAN(::korva::qel_logger::Level::Debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_INFO_SPAN(target, name, ...) \
  KORVA_SPAN(::korva::qel_logger::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
