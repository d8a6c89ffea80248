#pragma once

// Runs the real korvaprobe binary with a controlled environment and collects its output.

#include <map>
#include <string>
#include <vector>

namespace korva::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  bool close_stdout_early = false;         // stdout is a pipe whose reading end is closed before the start
  std::string stdout_file;                 // stdout goes to this file when set
};

ProcessResult run_korvaprobe(const std::vector<std::string>& args, const RunOptions& options = {});

std::string korvaprobe_path();

}  // namespace korva::testing
