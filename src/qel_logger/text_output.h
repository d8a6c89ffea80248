#pragma once

// The console and file outputs: text lines (see text_format.h) behind a level filter, each line handed
// whole to a line writer so that lines of different threads never interleave.

#include <memory>
#include <mutex>
#include <string_view>

#include "qel_logger/filter.h"
#include "qel_logger/subscriber.h"
#include "qel_logger/text_format.h"

namespace korva::qel_logger {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one complete line; errors are dropped, logging never stops the program.
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line with one write(2) (repeated only after a partial write) under a lock.
class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

class TextOutput : public Output {
 public:
  TextOutput(LevelFilter level, TextFormat format, std::shared_ptr<LineWriter> writer)
      : level_(level), format_(std::move(format)), writer_(std::move(writer)) {}

  bool enabled(Level level, std::string_view) const override { return passes(level, level_); }
  void on_event(const Event& event) override;
  void on_span_enter(const SpanData& span) override;
  void on_span_exit(const SpanData& span) override;

 private:
  LevelFilter level_;
  TextFormat format_;
  std::shared_ptr<LineWriter> writer_;
};

// Which environment variables the colour detection reads; a lookup gives nothing for an unset one.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// Whether ANSI colours suit standard output: forced by FORCE_COLOR or CLICOLOR_FORCE; otherwise off for
// NO_COLOR, TERM=dumb or an output that is no terminal (unless IGNORE_IS_TERMINAL), and on when TERM,
// COLORTERM, TERM_PROGRAM, CLICOLOR or a continuous-integration marker shows basic colour support.
bool detect_colour(const EnvLookup& env, bool is_terminal);

}  // namespace korva::qel_logger
