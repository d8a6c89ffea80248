/*
 * Reads and writes the traceparent text of a span context and makes new random ids. Parsing checks
 * the layout first, then the version, the hex fields and finally the ids, and returns a context
 * only when all of them pass. Formatting writes version 00 whatever version was parsed.
 */
#include "qel_logger/trace_context.h"

#include <algorithm>
#include <random>

namespace korva::qel_logger {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the header is lower-case only
}

// Two digits make one byte, high digit first: "4b" gives 4 * 16 + 11 = 75. On a bad digit the
// bytes before it are already written, so callers must discard `out` on failure.
template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

std::mt19937_64& generator() {
  // One generator per thread, seeded on first use, so drawing ids needs no lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  // Each 64-bit draw fills eight bytes, lowest first, so a trace id takes two draws and a span id
  // one. An all-zero result is drawn again because valid() would reject it.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (all_zero(id));
  return id;
}

}  // namespace

bool SpanContext::valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

std::optional<SpanContext> parse_traceparent(std::string_view text, std::string_view trace_state) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append fields after another "-".
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  // The fixed part is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, so the length check above keeps
  // every substr below in range.
  std::array<std::uint8_t, 1> version{}, flags{};
  SpanContext context;
  if (!parse_hex(text.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 must end there; a later version may go on, but only after a "-".
  if (version[0] == 0 && text.size() != 55) return std::nullopt;
  if (version[0] != 0 && text.size() > 55 && text[55] != '-') return std::nullopt;
  if (!parse_hex(text.substr(3, 32), context.trace_id) || !parse_hex(text.substr(36, 16), context.span_id) ||
      !parse_hex(text.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!context.valid()) return std::nullopt;
  context.flags = flags[0];
  context.trace_state = std::string(trace_state);
  context.remote = true;
  return context;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string format_traceparent(const SpanContext& context) {
  return "00-" + to_hex(context.trace_id.data(), context.trace_id.size()) + "-" +
         to_hex(context.span_id.data(), context.span_id.size()) + "-" + to_hex(&context.flags, 1);
}

TraceId new_trace_id() { return random_id<16>(); }
SpanId new_span_id() { return random_id<8>(); }

}  // namespace korva::qel_logger
