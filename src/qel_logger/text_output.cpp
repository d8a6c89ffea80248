/*
 * Formats log events and span changes as text lines, writes them to a file descriptor, and decides
 * from the environment whether to use colour. Each handler fills the calling thread's buffer
 * before the writer takes its lock, so threads format in parallel and queue only for the write
 * itself.
 */
#include "qel_logger/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korva::qel_logger {
namespace {

// One buffer per thread, reused for every line.
std::string& line_buffer() {
  // The reference is good only until the next call on the same thread, which empties the same
  // string.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

bool set_and_not(const std::optional<std::string>& value, std::string_view no) {
  return value && *value != no;
}

// A set FORCE_COLOR decides alone, so CLICOLOR_FORCE is read only without it. Zero means "not
// forced", and detect_colour then goes on to its other checks.
int forced_colour(const EnvLookup& env) {
  if (auto force = env("FORCE_COLOR")) {
    if (force->empty() || *force == "1" || *force == "true") return 1;
    if (*force == "2" || *force == "3") return 2;
    return 0;
  }
  return set_and_not(env("CLICOLOR_FORCE"), "0") ? 1 : 0;
}

bool in_ci(const EnvLookup& env) {
  for (const char* name :
       {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "RUN_ID", "GITHUB_ACTIONS", "GITLAB_CI", "TRAVIS",
        "CIRCLECI", "BUILDKITE", "TEAMCITY_VERSION", "TF_BUILD", "JENKINS_URL", "DRONE"}) {
    if (auto value = env(name); value && *value != "false" && *value != "0") return true;
  }
  return false;
}

}  // namespace

void FdWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // Interrupted before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TextOutput::on_event(const Event& event) {
  std::string& line = line_buffer();
  format_event_line(format_, event, line);
  writer_->write_line(line);
}

void TextOutput::on_span_enter(const SpanData& span) {
  std::string& line = line_buffer();
  format_span_line(format_, span, "enter", line);
  writer_->write_line(line);
}

void TextOutput::on_span_exit(const SpanData& span) {
  std::string& line = line_buffer();
  format_span_line(format_, span, "exit", line);
  writer_->write_line(line);
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool detect_colour(const EnvLookup& env, bool is_terminal) {
  if (forced_colour(env) > 0) return true;
  // An empty NO_COLOR counts as set and turns colour off; only "0" is treated like an unset one.
  if (set_and_not(env("NO_COLOR"), "0")) return false;
  const auto term = env("TERM");
  if (term && *term == "dumb") return false;
  if (!is_terminal && !set_and_not(env("IGNORE_IS_TERMINAL"), "0")) return false;
  return env("COLORTERM").has_value() || (term && !term->empty()) || env("TERM_PROGRAM").has_value() ||
         set_and_not(env("CLICOLOR"), "0") || in_ci(env);
}

}  // namespace korva::qel_logger
