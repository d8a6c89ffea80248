/*
 * Starts a program with fork and execve, its output going to a log file, and then follows it by
 * polling waitpid and rereading that file. running() is where a process that ends by itself is
 * noticed: it reaps the child, keeps the result in status_ and sets ended_. The other methods rely
 * on ended_ before they signal or wait, because a reaped pid may already belong to another
 * process.
 */
#include "tools/probe_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace korva::test_core {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Entries have the form NAME=value, so testing the start of the text tests the variable's name.
std::vector<std::string> environment_without_configuration() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KORVAPROBE__")) env.emplace_back(*entry);
  }
  return env;
}

// The result points into `texts`, which must stay alive and unchanged until execve has run. The
// closing null marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProbeProcess::ProbeProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
  // The program's path is both argv[0] and the file execve runs, so PATH is not searched.
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = environment_without_configuration();
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  // Opened before the fork so that the child only duplicates descriptors.
  const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open the probe's log file " + log_path_.string());
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(log);
    throw std::runtime_error("fork failed");
  }
  // The duplicates made by dup2 lack the close-on-exec flag, so output survives execve while the
  // original descriptor closes. A failed execve shows up as exit code 127.
  if (pid_ == 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
}

// SIGKILL cannot be caught, so the wait after it needs no deadline; it keeps the child from
// staying a zombie.
ProbeProcess::~ProbeProcess() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ProbeProcess::signal(int signal) const {
  if (!ended_) ::kill(pid_, signal);
}

bool ProbeProcess::running() {
  // A child can be reaped only once, so after the end the stored flag answers instead of waitpid.
  if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int ProbeProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
  // Asked again after the loop, so a process that ended right at the deadline still reports its
  // own result.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    // status_ now holds the SIGKILL, so a later call returns 128 + 9 = 137 and not kStillRunning.
    ended_ = true;
    return kStillRunning;
  }
  // A process that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

std::string ProbeProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Occurrences do not overlap: "aa" is found twice in "aaaa". `text` must not be empty, because the
// search advances by its length.
std::size_t ProbeProcess::count(const std::string& text) const {
  const std::string all = log();
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// Counts from the start of the log, not from the call, so text written earlier satisfies the wait
// at once. To wait for a repetition, pass a higher `times`.
bool ProbeProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested once more after the end, so that the last lines written count.
    const bool ended = !running();
    if (count(text) >= times) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace korva::test_core
