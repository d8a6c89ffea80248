/*
 * Builds the trace headers for an outgoing message; an empty tracestate is still sent, so the list
 * has either two entries or none.
 */
#include "qel_logger/trace_headers.h"

namespace korva::qel_logger {

TraceHeaders trace_headers(const Span& span) {
  TraceHeaders headers;
  const std::optional<SpanContext> context = span.context();
  if (!context || !context->valid()) return headers;
  headers.reserve(2);
  headers.emplace_back("traceparent", format_traceparent(*context));
  headers.emplace_back("tracestate", context->trace_state);
  return headers;
}

}  // namespace korva::qel_logger
