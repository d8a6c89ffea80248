#pragma once

// The W3C trace context of a span: trace id, span id and flags, as carried in the "traceparent" header
// ("00-<32 hex trace id>-<16 hex span id>-<2 hex flags>") and the opaque "tracestate" beside it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::qel_logger {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0x01;  // sampled
  std::string trace_state;
  // Taken from a peer rather than made by this process.
  bool remote = false;

  // Both ids non-zero.
  bool valid() const;
};

// Parses a "traceparent" value; nothing when it is malformed, carries an all-zero id or version ff.
std::optional<SpanContext> parse_traceparent(std::string_view text, std::string_view trace_state = {});

// The "traceparent" value of a context, version 00.
std::string format_traceparent(const SpanContext& context);

// Lower-case hexadecimal text of an id.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

// Fresh random ids, never all zero.
TraceId new_trace_id();
SpanId new_span_id();

}  // namespace korva::qel_logger
