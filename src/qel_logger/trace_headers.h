#pragma once

// The W3C trace-context headers that carry a span's trace context to a peer over NATS: "traceparent" and
// "tracestate". Used by every publisher of messages (replies, heartbeat, result batches).

#include <string>
#include <utility>
#include <vector>

#include "qel_logger/span.h"

namespace korva::qel_logger {

// Header names with their values, in order; the NATS client's header map.
using TraceHeaders = std::vector<std::pair<std::string, std::string>>;

// "traceparent" and "tracestate" (possibly empty) of the span when its trace id and span id are both
// non-zero; no headers otherwise, also for an empty span handle.
TraceHeaders trace_headers(const Span& span);
// The same for the current span.
inline TraceHeaders trace_headers() { return trace_headers(Span::current()); }

}  // namespace korva::qel_logger
