/*
 * Creates spans, tracks which are entered and tells the subscriber's outputs when they are
 * entered, left and closed. Span::create() links a new span to the top of the current stack; a
 * SpanGuard pushes it there and takes it off again. The current stack is the thread's own unless a
 * ScopedSpanStack has put another in its place. The outputs hear of the close when the last shared
 * pointer to the data goes, which may be long after the exit.
 */
#include "qel_logger/span.h"

#include <algorithm>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

// Points at a shared_ptr held by someone else, set only by ScopedSpanStack; null means the
// thread's own stack.
thread_local const std::shared_ptr<SpanStack>* t_current_stack = nullptr;

const std::shared_ptr<SpanStack>& thread_stack() {
  thread_local const std::shared_ptr<SpanStack> stack = std::make_shared<SpanStack>();
  return stack;
}

template <class F>
void for_each_output(const SpanData& span, F&& f) {
  if (!span.subscriber) return;
  for (const auto& out : span.subscriber->outputs) f(*out);
}

}  // namespace

const std::shared_ptr<SpanStack>& current_span_stack() {
  return t_current_stack ? *t_current_stack : thread_stack();
}

ScopedSpanStack::ScopedSpanStack(const std::shared_ptr<SpanStack>& stack) : previous_(t_current_stack) {
  t_current_stack = &stack;
}
// Restores the earlier pointer, so scopes nest. They must end in reverse order on the thread that
// made them.
ScopedSpanStack::~ScopedSpanStack() { t_current_stack = previous_; }

SpanData::~SpanData() {
  try {
    // The members, `parent` among them, are released only after this body, so the outputs still
    // see the whole span.
    for_each_output(*this, [&](Output& out) { out.on_span_close(*this); });
  } catch (...) {
    // Logging never stops the program.
  }
}

Span Span::create(Level level, std::string_view target, std::string_view name, const char* file, int line,
                  std::initializer_list<Field> fields, const Span* parent) {
  const auto& sub = current_subscriber();
  // With no subscriber or no output nobody would see the span, so the filter is not asked and no
  // ids are made.
  if (!sub || sub->outputs.empty()) return {};
  const std::span<const Field> field_span(fields.begin(), fields.size());
  std::optional<LevelFilter> scope_level;
  if (sub->filter && !sub->filter->span_enabled(level, target, name, field_span, scope_level)) return {};

  auto data = std::make_shared<SpanData>();
  data->level = level;
  // These views are not copied, so the text must outlive the span; field names are copied below.
  data->target = target;
  data->name = name;
  data->file = file;
  data->line = line;
  data->fields.reserve(fields.size());
  for (const Field& f : fields) data->fields.push_back(OwnedField{std::string(f.name), f.value});
  // A given but empty `parent` makes a root span; it does not fall back to the current one.
  data->parent = parent ? parent->data_ : current().data_;
  if (data->parent) {
    data->context.trace_id = data->parent->context.trace_id;
    data->context.flags = data->parent->context.flags;
    data->context.trace_state = data->parent->context.trace_state;
    data->parent_span_id = data->parent->context.span_id;
  } else {
    data->context.trace_id = new_trace_id();
  }
  data->context.span_id = new_span_id();
  data->scope_level = scope_level;
  data->start = std::chrono::system_clock::now();
  data->subscriber = sub;
  return Span(std::move(data));
}

Span Span::current() { return Span(current_span_stack()->top()); }

// Changes this span alone and keeps its own span id. Children copied the trace id when they were
// created and would stay in the old trace.
void Span::set_parent(const SpanContext& remote) {
  if (!data_ || !remote.valid()) return;
  data_->context.trace_id = remote.trace_id;
  data_->context.flags = remote.flags;
  data_->context.trace_state = remote.trace_state;
  data_->parent_span_id = remote.span_id;
}

std::optional<SpanContext> Span::context() const {
  if (!data_) return std::nullopt;
  return data_->context;
}

void SpanStack::push(std::shared_ptr<SpanData> span) {
  std::lock_guard lock(mutex_);
  entered_.push_back(std::move(span));
}

void SpanStack::remove(const SpanData* span) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entered_.rbegin(), entered_.rend(), [&](const auto& e) { return e.get() == span; });
  // Stepping on by one before base() gives the forward iterator to the same element: in [A, B, A],
  // removing A erases the last entry and leaves [A, B].
  if (it != entered_.rend()) entered_.erase(std::next(it).base());
}

std::shared_ptr<SpanData> SpanStack::top() const {
  std::lock_guard lock(mutex_);
  return entered_.empty() ? nullptr : entered_.back();
}

// The span must not be null. Each output has its own try, so one that throws does not keep the
// others from hearing of the enter.
SpanGuard::SpanGuard(const std::shared_ptr<SpanData>& span) : span_(span), origin_(current_span_stack()) {
  origin_->push(span_);
  for_each_output(*span_, [&](Output& out) {
    try {
      if (out.enabled(span_->level, span_->target)) out.on_span_enter(*span_);
    } catch (...) {
    }
  });
}

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    exit();
    span_ = std::move(other.span_);
    origin_ = std::move(other.origin_);
  }
  return *this;
}

SpanGuard::~SpanGuard() { exit(); }

void SpanGuard::exit() {
  // A guard that was moved from or has already exited holds no span, so a repeated exit does
  // nothing.
  if (!span_) return;
  try {
    for_each_output(*span_, [&](Output& out) {
      if (out.enabled(span_->level, span_->target)) out.on_span_exit(*span_);
    });
  } catch (...) {
  }
  // Stands after the catch, so a throwing output cannot leave the span current. span_ is released
  // last: the span then cannot close inside remove(), where its outputs would run under the
  // stack's mutex.
  origin_->remove(span_.get());
  origin_.reset();
  span_.reset();
}

}  // namespace korva::qel_logger
