/*
 * Turns the logging configuration into a set of outputs, a global filter and a guard, then
 * installs the outputs and filter as the process-wide subscriber. The entry point asks one builder
 * per output and leaves out those that are switched off or cannot start. The file writer and the
 * tracer provider are shared: the outputs work through them, while the returned guard keeps them
 * for an orderly shutdown. The caller must hold that guard for as long as it logs, because
 * destroying it stops both.
 */
#include "qel_logger/logger.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korva::qel_logger {
namespace {

// The line break is joined on first so that message and break go out in a single write call. A
// failed write is ignored.
void write_stderr(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

std::string program_name_of(const LoggerEnvironment& environment) {
  return environment.program_name.empty() ? invoked_program_name() : environment.program_name;
}

// Set by the first init and never reset, so destroying the guard does not make a second init
// possible.
std::atomic<bool> g_initialised{false};

}  // namespace

// Only the last extension is dropped: "/opt/bin/app.v2.bin" gives "app.v2".
std::string invoked_program_name() { return std::filesystem::path(program_invocation_name).stem().string(); }

LoggerGuard::LoggerGuard(std::shared_ptr<RotatingFileWriter> file_writer,
                         std::shared_ptr<TracerProvider> provider, int stderr_fd)
    : file_writer_(std::move(file_writer)), provider_(std::move(provider)), stderr_fd_(stderr_fd) {}

// The resources already held are shut down before being overwritten. The moved-from guard is left
// with null pointers, so its destructor does nothing.
LoggerGuard& LoggerGuard::operator=(LoggerGuard&& other) noexcept {
  if (this != &other) {
    release();
    file_writer_ = std::move(other.file_writer_);
    provider_ = std::move(other.provider_);
    stderr_fd_ = other.stderr_fd_;
  }
  return *this;
}

LoggerGuard::~LoggerGuard() { release(); }

// Each pointer is reset after its shutdown, so a later call finds nothing left to do.
void LoggerGuard::release() {
  if (file_writer_) {
    file_writer_->shutdown();
    file_writer_.reset();
  }
  if (provider_) {
    shutdown_tracer_provider(*provider_, stderr_fd_);
    provider_.reset();
  }
}

Filter global_filter(const Config& settings) {
  if (!settings.global_filter) return Filter::default_filter();
  auto parsed = parse_filter(*settings.global_filter);
  // The configuration reader has refused invalid text already; this only guards against a bypass.
  return parsed ? std::move(*parsed) : Filter::default_filter();
}

std::shared_ptr<Output> console_layer(const console::Config& console, const LoggerEnvironment& environment) {
  if (console.level == LevelFilter::Off) return nullptr;
  // An explicit setting wins over the answer of isatty, which lets a caller force either colour
  // decision.
  const bool terminal = environment.stdout_is_terminal.value_or(::isatty(environment.stdout_fd) == 1);
  TextFormat format{!console.without_time, true, detect_colour(environment.env, terminal), environment.clock};
  return std::make_shared<TextOutput>(console.level, std::move(format),
                                      std::make_shared<FdWriter>(environment.stdout_fd));
}

std::shared_ptr<Output> journald_layer(const journald::Config& journald,
                                       const LoggerEnvironment& environment) {
  if (journald.level == LevelFilter::Off) return nullptr;
  // A null result from connect is passed on, and build_layers then leaves the journal out without
  // a message.
  return JournaldOutput::connect(journald.level, journald.field_prefix, environment.journal_socket,
                                 program_name_of(environment));
}

std::shared_ptr<Output> file_fmt_layer(LevelFilter level, std::shared_ptr<LineWriter> writer, Clock clock) {
  return std::make_shared<TextOutput>(level, TextFormat{true, false, false, std::move(clock)},
                                      std::move(writer));
}

std::optional<FileLayer> file_layer(const file::Config& file, const LoggerEnvironment& environment) {
  if (file.level == LevelFilter::Off) return std::nullopt;
  auto writer = RotatingFileWriter::open(RotationSettings{file.directory, program_name_of(environment), "log",
                                                          file.max_size.bytes, file.max_files_kept});
  if (!writer) {
    write_stderr(environment.stderr_fd, "Failed to create log files: " + writer.error());
    write_stderr(environment.stderr_fd, "Log-to-file is turned off");
    return std::nullopt;
  }
  // Output and guard share one writer, so the guard can shut down the very writer the output
  // prints through.
  return FileLayer{file_fmt_layer(file.level, *writer, environment.clock), *writer};
}

Layers build_layers(const Config& settings, const LoggerEnvironment& environment) {
  std::vector<std::shared_ptr<Output>> outputs;
  if (auto console = console_layer(settings.console, environment)) outputs.push_back(std::move(console));
  if (auto journald = journald_layer(settings.journald, environment)) outputs.push_back(std::move(journald));
  std::shared_ptr<RotatingFileWriter> writer;
  if (settings.file) {
    if (auto file = file_layer(*settings.file, environment)) {
      outputs.push_back(std::move(file->output));
      writer = std::move(file->writer);
    }
  }
  std::shared_ptr<TracerProvider> provider;
  if (auto otel = otel_layer(settings.otel.enabled, environment.env, environment.stderr_fd)) {
    outputs.push_back(std::move(otel->output));
    provider = std::move(otel->provider);
  }
  Layers layers{std::move(outputs), global_filter(settings), std::nullopt};
  // With neither a file writer nor a provider there is nothing to shut down, and the guard stays
  // empty.
  if (writer || provider) layers.guard.emplace(std::move(writer), std::move(provider), environment.stderr_fd);
  return layers;
}

std::optional<LoggerGuard> init(const Config& settings, const LoggerEnvironment& environment) {
  Layers layers = build_layers(settings, environment);
  // Setting and reading the flag is one atomic step, so of two simultaneous calls exactly one goes
  // on to install.
  if (g_initialised.exchange(true)) {
    write_stderr(environment.stderr_fd, "setting default subscriber failed");
    std::abort();
  }
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->filter = std::move(layers.filter);
  subscriber->outputs = std::move(layers.outputs);
  install(std::move(subscriber));
  return std::move(layers.guard);
}

}  // namespace korva::qel_logger
