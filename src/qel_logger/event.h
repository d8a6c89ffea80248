#pragma once

// Structured events: a level, a target (the module path of the code that logs, such as "momo::load"), a
// message and named fields. Call sites use the KORVA_<LEVEL> macros, which consult the installed filter
// before anything is built or formatted:
//
//   KORVA_INFO("momo::load", "Loaded module", {"momo_module", key}, {"index", index});

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace korva::qel_logger {

struct SpanData;

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// One named field of an event or span. The name must outlive the call that logs (a literal, normally).
struct Field {
  std::string_view name;
  FieldValue value;

  template <class T>
  Field(std::string_view n, T&& v) : name(n), value(convert(std::forward<T>(v))) {}

 private:
  template <class T>
  static FieldValue convert(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

// The text of a field value as the text outputs write it.
std::string field_text(const FieldValue& value);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const char* file;
  int line;
  // The innermost span the event happened in, or null.
  const SpanData* scope = nullptr;
};

// Whether an event of this level and target passes the installed global filter. False before any
// subscriber is installed: events logged before logging starts go nowhere.
bool enabled(Level level, std::string_view target);
// The same for a span, which span directives may admit whatever its level.
bool span_enabled(Level level, std::string_view target);

// Hands the event to every output whose own level admits it. Call only after enabled() said yes. Never
// throws: an output that fails loses the event.
void emit(Level level, std::string_view target, std::string_view message, const char* file, int line,
          std::initializer_list<Field> fields) noexcept;

namespace detail {
// Hidden: read straight, not through the global offset table.
extern constinit std::atomic<std::uint32_t> g_filter_generation [[gnu::visibility("hidden")]];
}  // namespace detail

// Bumped whenever the installed subscriber changes, so that call sites can cache their filter decision.
// Inline: call sites on hot paths read it on every call.
inline std::uint32_t filter_generation() {
  return detail::g_filter_generation.load(std::memory_order_acquire);
}

// The filter decision of one call site (fixed target, any level), cached until the subscriber changes.
class Callsite {
 public:
  explicit constexpr Callsite(std::string_view target, bool span = false) : target_(target), span_(span) {}

  // Inline at every call site: a decision cached for the current generation costs a few instructions;
  // only a stale one (the subscriber changed since) goes out of line to be computed again.
  [[gnu::always_inline]] bool enabled(Level level) {
    std::uint32_t cached = state_.load(std::memory_order_acquire);
    const std::uint32_t generation = filter_generation();
    if ((cached >> 8) != (generation & 0xFFFFFFu)) [[unlikely]]
      cached = refresh(generation);
    return (cached >> static_cast<unsigned>(level)) & 1u;
  }

 private:
  [[gnu::cold, gnu::noinline]] std::uint32_t refresh(std::uint32_t generation);

  std::string_view target_;
  bool span_;
  // Low 5 bits: one per level; upper 24 bits: the generation the bits were computed for.
  std::atomic<std::uint32_t> state_{0xFFFFFFFFu};
};

}  // namespace korva::qel_logger

#define KORVA_EVENT(level, target, message, ...)                                                       \
  do {                                                                                                 \
    static ::korva::qel_logger::Callsite korva_callsite_{target};                                      \
    const ::korva::qel_logger::Level korva_level_ = (level);                                           \
    if (korva_callsite_.enabled(korva_level_)) {                                                       \
      ::korva::qel_logger::emit(korva_level_, (target), (message), __FILE__, __LINE__, {__VA_ARGS__}); \
    }                                                                                                  \
  } while (0)

#define KORVA_TRACE(target, message, ...) \
  KORVA_EVENT(::korva::qel_logger::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_DEBUG(target, message, ...) \
  KORVA_EVENT(::korva::qel_logger::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_INFO(target, message, ...) \
  KORVA_EVENT(::korva::qel_logger::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_WARN(target, message, ...) \
  KORVA_EVENT(::korva::qel_logger::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVA_ERROR(target, message, ...) \
  KORVA_EVENT(::korva::qel_logger::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
