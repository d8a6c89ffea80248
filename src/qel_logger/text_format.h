#pragma once

// The human-readable line of the console and file outputs:
//
//   2026-01-02T03:04:05.123456Z  INFO ThreadId(01) on_tick{job_id=3}: scheduler: Job due sensor=7
//
// timestamp (optional), level right-aligned in five, thread id (optional), the enclosing spans outermost
// first with their fields, the target, the message and the event's other fields.

#include <chrono>
#include <functional>
#include <string>

#include "qel_logger/event.h"
#include "qel_logger/span.h"

namespace korva::qel_logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct TextFormat {
  bool with_time = true;
  bool with_thread_id = false;
  bool colours = false;
  // Where the timestamps come from; the system clock when empty.
  Clock clock;
};

// Appends outside text with its control characters (C0, DEL and C1) escaped as \n, \r, \t, \0 or \u{hex},
// so that a line break or a terminal escape in a module's text cannot forge a line or rewrite the terminal.
// Everything else is copied unchanged. Message texts and string fields go through it.
void append_escaped_controls(std::string& out, std::string_view text);

// UTC, RFC 3339 with six fraction digits: 2026-01-02T03:04:05.123456Z
std::string rfc3339_micros(std::chrono::system_clock::time_point time);

// A small number per thread, counted from 1 in the order threads first log.
std::uint64_t thread_number();

// Appends the whole line of an event, ending in "\n", to `out`.
void format_event_line(const TextFormat& format, const Event& event, std::string& out);

// Appends the "enter" or "exit" line of a span, ending in "\n", to `out`.
void format_span_line(const TextFormat& format, const SpanData& span, std::string_view what,
                      std::string& out);

}  // namespace korva::qel_logger
