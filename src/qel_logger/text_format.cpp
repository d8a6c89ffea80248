#include "qel_logger/text_format.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <vector>

namespace korva::qel_logger {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

template <class T>
void append_number(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A C1 control character (U+0080 to U+009F) starts at `i`: C2 followed by 80 to 9F.
bool is_c1_control(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = is_c1_control(text, i);
    if (!is_control(c) && !c1) continue;
    out.append(text.substr(plain, i - plain));
    const unsigned code = c1 ? static_cast<unsigned char>(text[i + 1]) : c;
    switch (code) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
      }
    }
    if (c1) ++i;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

namespace {

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_escaped_controls(out, v);
        } else {
          append_number(out, v);
        }
      },
      value);
}

template <class F>
void append_field(std::string& out, bool colours, std::string_view name, const F& value) {
  if (colours) {
    out += kItalic;
    out += name;
    out += kReset;
    out += kDim;
    out += '=';
    out += kReset;
  } else {
    out += name;
    out += '=';
  }
  append_value(out, value);
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  // The date part changes once a second: keep it per thread.
  thread_local std::int64_t cached_second = -1;
  thread_local char cached[32];
  if (seconds != cached_second) {
    // Calendar arithmetic on the 64-bit count: std::time_t is 32 bits on some targets and wraps in 2038.
    const sys_seconds at{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const std::int64_t of_day = (at - day).count();
    std::snprintf(cached, sizeof cached, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                  static_cast<int>(of_day % 60));
    cached_second = seconds;
  }
  out += cached;
  char frac[8];
  frac[0] = '.';
  for (int i = 6; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  frac[7] = 'Z';
  out.append(frac, 8);
}

void append_prefix(const TextFormat& format, Level level, std::string& out) {
  if (format.with_time) {
    if (format.colours) out += kDim;
    append_time(out, format.clock ? format.clock() : std::chrono::system_clock::now());
    if (format.colours) out += kReset;
    out += ' ';
  }
  const std::string_view name = level_name(level);
  if (format.colours) out += level_colour(level);
  out.append(5 - name.size(), ' ');
  out += name;
  if (format.colours) out += kReset;
  out += ' ';
  if (format.with_thread_id) {
    if (format.colours) out += kDim;
    out += "ThreadId(";
    const std::uint64_t n = thread_number();
    if (n < 10) out += '0';
    append_number(out, n);
    out += ')';
    if (format.colours) out += kReset;
    out += ' ';
  }
}

void append_spans(const TextFormat& format, const SpanData* innermost, std::string& out) {
  const SpanData* chain[32];
  std::size_t depth = 0;
  for (const SpanData* s = innermost; s != nullptr && depth < std::size(chain); s = s->parent.get()) {
    chain[depth++] = s;
  }
  for (std::size_t i = depth; i-- > 0;) {
    const SpanData& span = *chain[i];
    if (format.colours) out += kBold;
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      if (format.colours) out += kReset;
      bool first = true;
      for (const auto& f : span.fields) {
        if (!first) out += ' ';
        first = false;
        append_field(out, format.colours, f.name, f.value);
      }
      if (format.colours) out += kBold;
      out += '}';
    }
    if (format.colours) out += kReset;
    if (format.colours) out += kDim;
    out += ':';
    if (format.colours) out += kReset;
  }
  if (depth > 0) out += ' ';
}

void append_target(const TextFormat& format, std::string_view target, std::string& out) {
  if (format.colours) out += kDim;
  out += target;
  out += ':';
  if (format.colours) out += kReset;
  out += ' ';
}

}  // namespace

std::string rfc3339_micros(std::chrono::system_clock::time_point time) {
  std::string out;
  append_time(out, time);
  return out;
}

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void format_event_line(const TextFormat& format, const Event& event, std::string& out) {
  append_prefix(format, event.level, out);
  append_spans(format, event.scope, out);
  append_target(format, event.target, out);
  append_escaped_controls(out, event.message);
  for (const Field& f : event.fields) {
    out += ' ';
    append_field(out, format.colours, f.name, f.value);
  }
  out += '\n';
}

void format_span_line(const TextFormat& format, const SpanData& span, std::string_view what,
                      std::string& out) {
  append_prefix(format, span.level, out);
  append_spans(format, &span, out);
  append_target(format, span.target, out);
  out += what;
  out += '\n';
}

}  // namespace korva::qel_logger
