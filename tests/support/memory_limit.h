#pragma once

// Runs a piece of a test in a forked child whose address space may grow by only a given amount beyond what
// it holds at the fork (RLIMIT_AS), so that a regression of a memory bound fails the test (the child's
// allocation fails and it dies or reports) instead of driving the machine into swap. The child reports by its
// exit code; gtest's assertions do not cross the fork. A child that has not ended after a minute is
// killed and reported as ended by SIGKILL.
//
//   const LimitedRun r = run_with_memory_limit(256 << 20, [] { return parse(hostile) ? 1 : 0; });
//   EXPECT_TRUE(r.exited && r.exit_code == 0);

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace korva::testing {

struct LimitedRun {
  bool exited = false;  // ended by _exit, not by a signal or the deadline
  int exit_code = -1;
  int signal = 0;
};

// The process's current address-space size in bytes (VmSize), 0 when unknown.
inline std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// `body` returns the child's exit code (0 for the outcome the test expects).
template <class F>
LimitedRun run_with_memory_limit(std::size_t extra_bytes, F body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlim_t limit = static_cast<rlim_t>(address_space_bytes() + extra_bytes);
    const rlimit lim{limit, limit};
    if (address_space_bytes() == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
    ::_exit(body());
  }
  LimitedRun r;
  if (pid < 0) return r;
  // A child whose allocator failed may hang in the sanitizer's report instead of ending.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.signal = SIGKILL;
    return r;
  }
  r.exited = WIFEXITED(status);
  if (r.exited) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace korva::testing
