#pragma once

// The korvaprobe program as a child process for tests of the whole binary: started with the given arguments,
// its standard output and error both written to one log file, which the test reads while the probe runs.
// The environment is the test's own without any KORVAPROBE__ variable, so the configuration is what the
// arguments say. The destructor kills a probe that is still running; every wait has a deadline, so a test
// fails instead of hanging.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace korva::test_core {

class ProbeProcess {
 public:
  // What wait_exit returns for a probe that did not end by the deadline (it is killed then).
  static constexpr int kStillRunning = -1;

  ProbeProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::filesystem::path log_path);
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // True while the process has not ended.
  bool running();
  // The exit code, or 128 + the signal that ended it, or kStillRunning.
  int wait_exit(std::chrono::milliseconds timeout);

  // Everything written so far.
  std::string log() const;
  // How often `text` occurs in the log so far.
  std::size_t count(const std::string& text) const;
  // Waits until `text` occurs at least `times` times in the log; false when the deadline passed first or
  // the process ended without writing it.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1);

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

}  // namespace korva::test_core
