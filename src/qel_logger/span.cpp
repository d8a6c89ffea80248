#include "qel_logger/span.h"

#include <algorithm>

#include "qel_logger/subscriber.h"

namespace korva::qel_logger {
namespace {

thread_local SpanStack t_thread_stack;
thread_local SpanStack* t_current_stack = nullptr;

template <class F>
void for_each_output(const SpanData& span, F&& f) {
  if (!span.subscriber) return;
  for (const auto& out : span.subscriber->outputs) f(*out);
}

}  // namespace

SpanStack& current_span_stack() { return t_current_stack ? *t_current_stack : t_thread_stack; }

ScopedSpanStack::ScopedSpanStack(SpanStack* stack) : previous_(t_current_stack) { t_current_stack = stack; }
ScopedSpanStack::~ScopedSpanStack() { t_current_stack = previous_; }

SpanData::~SpanData() {
  try {
    for_each_output(*this, [&](Output& out) { out.on_span_close(*this); });
  } catch (...) {
    // Logging never stops the program.
  }
}

Span Span::create(Level level, std::string_view target, std::string_view name, const char* file, int line,
                  std::initializer_list<Field> fields, const Span* parent) {
  const auto& sub = current_subscriber();
  if (!sub || sub->outputs.empty()) return {};
  const std::span<const Field> field_span(fields.begin(), fields.size());
  std::optional<LevelFilter> scope_level;
  if (sub->filter && !sub->filter->span_enabled(level, target, name, field_span, scope_level)) return {};

  auto data = std::make_shared<SpanData>();
  data->level = level;
  data->target = target;
  data->name = name;
  data->file = file;
  data->line = line;
  data->fields.reserve(fields.size());
  for (const Field& f : fields) data->fields.push_back(OwnedField{std::string(f.name), f.value});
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

Span Span::current() {
  const auto* top = current_span_stack().top();
  return top ? Span(*top) : Span();
}

void Span::set_parent(const SpanContext& remote) {
  if (!data_ || !remote.valid()) return;
  data_->context.trace_id = remote.trace_id;
  data_->context.flags = remote.flags;
  data_->context.trace_state = remote.trace_state;
  data_->parent_span_id = remote.span_id;
}

SpanGuard Span::enter() const { return data_ ? SpanGuard(data_) : SpanGuard(); }

std::optional<SpanContext> Span::context() const {
  if (!data_) return std::nullopt;
  return data_->context;
}

std::shared_ptr<SpanEntry> SpanStack::push(std::shared_ptr<SpanData> span) {
  auto entry = std::make_shared<SpanEntry>();
  entry->span = std::move(span);
  entries_.push_back(entry);
  return entry;
}

void SpanStack::remove(const SpanEntry* entry) {
  // Exits need not come in the order of the enters, so remove this very entry.
  auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const auto& e) { return e.get() == entry; });
  if (it != entries_.rend()) entries_.erase(std::next(it).base());
}

const std::shared_ptr<SpanData>* SpanStack::top() {
  while (!entries_.empty() && entries_.back()->exited.load(std::memory_order_acquire)) entries_.pop_back();
  return entries_.empty() ? nullptr : &entries_.back()->span;
}

SpanGuard::SpanGuard(std::shared_ptr<SpanData> span) : origin_(&current_span_stack()) {
  entry_ = origin_->push(std::move(span));
  const SpanData& data = *entry_->span;
  for_each_output(data, [&](Output& out) {
    if (out.enabled(data.level, data.target)) out.on_span_enter(data);
  });
}

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    exit();
    entry_ = std::move(other.entry_);
    origin_ = std::exchange(other.origin_, nullptr);
  }
  return *this;
}

SpanGuard::~SpanGuard() { exit(); }

void SpanGuard::exit() {
  if (!entry_) return;
  const SpanData& data = *entry_->span;
  try {
    for_each_output(data, [&](Output& out) {
      if (out.enabled(data.level, data.target)) out.on_span_exit(data);
    });
  } catch (...) {
  }
  if (&current_span_stack() == origin_) {
    origin_->remove(entry_.get());
  } else {
    // Another thread's stack must not be touched: its owner drops the entry when it next looks.
    entry_->exited.store(true, std::memory_order_release);
  }
  entry_.reset();
}

}  // namespace korva::qel_logger
