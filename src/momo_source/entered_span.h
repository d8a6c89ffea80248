#pragma once

// A span entered for the rest of the scope, for the momo source's hot path: a span that no filter admits
// costs its call site's filter check and nothing more (no guard is made, entered or dropped for it).
//
//   const EnteredSpan span(KORVA_TRACE_SPAN(kTarget, "on_event", {"job_id", subjects::job_id_display(job)}));

#include <optional>
#include <utility>

#include "qel_logger/span.h"

namespace korva::momo_source {

class EnteredSpan {
 public:
  explicit EnteredSpan(qel_logger::Span span) : span_(std::move(span)) {
    if (span_) guard_.emplace(span_.enter());
  }
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;
  // The guard goes before the span handle, as a guard declared after its span would.
  ~EnteredSpan() = default;

 private:
  qel_logger::Span span_;
  std::optional<qel_logger::SpanGuard> guard_;
};

}  // namespace korva::momo_source
