#include "qel_logger/subscriber.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "qel_logger/span.h"

namespace korva::qel_logger {

constinit std::atomic<std::uint32_t> detail::g_filter_generation [[gnu::visibility("hidden")]]{1};

namespace {

// std::atomic<std::shared_ptr> is not lock-free either; a small mutex keeps the swap simple.
std::mutex g_subscriber_mutex;
std::shared_ptr<const Subscriber> g_subscriber;

std::shared_ptr<const Subscriber> current() {
  std::lock_guard lock(g_subscriber_mutex);
  return g_subscriber;
}

struct ThreadView {
  std::uint32_t generation = 0;
  std::shared_ptr<const Subscriber> subscriber;
};

}  // namespace

const std::shared_ptr<const Subscriber>& current_subscriber() {
  // Each thread keeps its own reference so that logging takes no lock until the subscriber changes.
  thread_local ThreadView view;
  const std::uint32_t generation = detail::g_filter_generation.load(std::memory_order_acquire);
  if (view.generation != generation) {
    view.subscriber = current();
    view.generation = generation;
  }
  return view.subscriber;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
        } else {
          return std::to_string(v);
        }
      },
      value);
}

std::uint32_t Callsite::refresh(std::uint32_t generation) {
  std::uint32_t bits = 0;
  for (unsigned l = 0; l <= static_cast<unsigned>(Level::Error); ++l) {
    const Level level = static_cast<Level>(l);
    if (span_ ? qel_logger::span_enabled(level, target_) : qel_logger::enabled(level, target_))
      bits |= 1u << l;
  }
  const std::uint32_t state = ((generation & 0xFFFFFFu) << 8) | bits;
  state_.store(state, std::memory_order_release);
  return state;
}

bool enabled(Level level, std::string_view target) {
  const auto& sub = current_subscriber();
  if (!sub) return false;
  if (sub->filter && !sub->filter->may_enable(level, target)) return false;
  return std::any_of(sub->outputs.begin(), sub->outputs.end(),
                     [&](const auto& out) { return out->enabled(level, target); });
}

bool span_enabled(Level level, std::string_view target) {
  const auto& sub = current_subscriber();
  if (!sub || sub->outputs.empty()) return false;
  return !sub->filter || sub->filter->span_may_enable(level, target);
}

namespace {

void emit_to_outputs(Level level, std::string_view target, std::string_view message, const char* file,
                     int line, std::initializer_list<Field> fields) {
  const auto& sub = current_subscriber();
  if (!sub) return;
  const std::span<const Field> field_span(fields.begin(), fields.size());
  // Held for the event: a guard dropped on another thread may leave the span meanwhile.
  const std::shared_ptr<SpanData> top = current_span_stack()->top();
  const SpanData* scope = top.get();
  if (sub->filter && !sub->filter->enabled(level, target, field_span, scope)) return;
  const Event event{level, target, message, field_span, file, line, scope};
  for (const auto& out : sub->outputs) {
    try {
      if (out->enabled(level, target)) out->on_event(event);
    } catch (...) {
      // Logging never stops the caller: the output loses this event, the others still get it.
    }
  }
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, const char* file, int line,
          std::initializer_list<Field> fields) noexcept {
  try {
    emit_to_outputs(level, target, message, file, line, fields);
  } catch (...) {
    // Logging never stops the caller.
  }
}

void install(std::shared_ptr<const Subscriber> subscriber) {
  {
    std::lock_guard lock(g_subscriber_mutex);
    g_subscriber = std::move(subscriber);
  }
  detail::g_filter_generation.fetch_add(1, std::memory_order_acq_rel);
}

void uninstall() { install(nullptr); }

std::shared_ptr<const Subscriber> installed() { return current(); }

void flush_all() {
  if (auto sub = current()) {
    for (const auto& out : sub->outputs) out->flush();
  }
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void CaptureOutput::on_event(const Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  for (const Field& f : event.fields) captured.fields.emplace_back(std::string(f.name), field_text(f.value));
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureOutput::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool CaptureOutput::contains(std::string_view message, std::optional<Level> level) const {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
    return e.message == message && (!level || e.level == *level);
  });
}

bool CaptureOutput::contains_prefix(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const CapturedEvent& e) { return e.message.starts_with(prefix); });
}

ScopedCapture::ScopedCapture(Level min_level)
    : output_(std::make_shared<CaptureOutput>(min_level)), previous_(installed()) {
  auto sub = std::make_shared<Subscriber>();
  sub->outputs.push_back(output_);
  install(std::move(sub));
}

ScopedCapture::~ScopedCapture() { install(previous_); }

}  // namespace korva::qel_logger
