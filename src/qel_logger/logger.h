#pragma once

// Logger initialisation: the logging section of the configuration becomes the process-wide subscriber with
// one global filter and up to four outputs in this order: console, journald, file, OpenTelemetry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_logger/cli.h"
#include "qel_logger/filter.h"
#include "qel_logger/journald.h"
#include "qel_logger/otel.h"
#include "qel_logger/rotating_file.h"
#include "qel_logger/subscriber.h"
#include "qel_logger/text_output.h"

namespace korva::qel_logger {

// What the outputs take from the process; tests replace parts of it.
struct LoggerEnvironment {
  int stdout_fd = 1;
  int stderr_fd = 2;
  // Whether standard output is a terminal; asked of `stdout_fd` when absent.
  std::optional<bool> stdout_is_terminal;
  EnvLookup env = process_env;
  Clock clock;
  std::string journal_socket = kJournalSocket;
  // The file base name and journal identifier; the program's name as invoked when empty.
  std::string program_name;
};

// Holds the file writer and the tracer provider; dropping it shuts the writer down, then the provider.
class LoggerGuard {
 public:
  LoggerGuard(std::shared_ptr<RotatingFileWriter> file_writer, std::shared_ptr<TracerProvider> provider,
              int stderr_fd = 2);
  LoggerGuard(LoggerGuard&& other) noexcept = default;
  LoggerGuard& operator=(LoggerGuard&& other) noexcept;
  ~LoggerGuard();
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;

  const std::shared_ptr<RotatingFileWriter>& file_writer() const { return file_writer_; }
  const std::shared_ptr<TracerProvider>& tracer_provider() const { return provider_; }

 private:
  void release();
  std::shared_ptr<RotatingFileWriter> file_writer_;
  std::shared_ptr<TracerProvider> provider_;
  int stderr_fd_ = 2;
};

struct Layers {
  std::vector<std::shared_ptr<Output>> outputs;
  Filter filter;
  std::optional<LoggerGuard> guard;
};

// The global filter of the settings: their directive list, or the default one when absent or invalid.
Filter global_filter(const Config& settings);

std::shared_ptr<Output> console_layer(const console::Config& console, const LoggerEnvironment& environment);
std::shared_ptr<Output> journald_layer(const journald::Config& journald,
                                       const LoggerEnvironment& environment);

struct FileLayer {
  std::shared_ptr<Output> output;
  std::shared_ptr<RotatingFileWriter> writer;
};
// Nothing for level off; on a writer that cannot be created, two lines on standard error and nothing.
std::optional<FileLayer> file_layer(const file::Config& file, const LoggerEnvironment& environment);
// The file's text format: timestamps, no thread id, no colours.
std::shared_ptr<Output> file_fmt_layer(LevelFilter level, std::shared_ptr<LineWriter> writer,
                                       Clock clock = {});

Layers build_layers(const Config& settings, const LoggerEnvironment& environment = {});

// Builds the outputs and installs them as the process-wide subscriber. Called once per process: a second
// call stops the process with "setting default subscriber failed".
std::optional<LoggerGuard> init(const Config& settings, const LoggerEnvironment& environment = {});

// The program's name as invoked, without directory and extension.
std::string invoked_program_name();

}  // namespace korva::qel_logger
