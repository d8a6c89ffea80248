/*
 * Starts the probe in a child process and gathers what it prints until both streams end or 60
 * seconds have passed. The argument and environment arrays are built before the fork; the child
 * then wires its descriptors and executes, while the parent reads stdout and stderr through one
 * poll loop. The child is reaped last, and its wait status becomes an exit code or a signal
 * number.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace korva::testing {

std::string korvaprobe_path() { return std::string(KORVA_BUILD_DIR) + "/korvaprobe"; }

ProcessResult run_korvaprobe(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  if (options.close_stdout_early) ::close(out_pipe[0]);

  std::vector<std::string> argv_storage{korvaprobe_path()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // Pointers are taken only once argv_storage is full, since a reallocation would leave them
  // dangling; execve needs the closing null.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.stdout_file.empty()) {
      const int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!options.close_stdout_early) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  std::vector<pollfd> fds;
  if (!options.close_stdout_early) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t open_fds = fds.size();
  // Both pipes are served in one loop, because a child blocked on a full stderr pipe would never
  // end its stdout. The one second poll timeout lets the deadline be rechecked while the child is
  // silent.
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        // poll ignores negative descriptors, so the slot can stay in the vector during the loop
        // over it.
        p.fd = -1;
        --open_fds;
        continue;
      }
      (p.fd == out_pipe[0] && !options.close_stdout_early ? result.out : result.err)
          .append(buf, static_cast<std::size_t>(n));
    }
  }
  if (open_fds > 0) ::kill(pid, SIGKILL);
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace korva::testing
