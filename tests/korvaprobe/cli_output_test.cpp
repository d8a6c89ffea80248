// Help and version output of the real program when standard output cannot take it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace korva::testing {
namespace {

using ::testing::HasSubstr;

// Help and version spellings are run against two outputs that refuse the text: a pipe closed early
// and /dev/full. Both must give a normal exit with code 1 and one exact line of reason on standard
// error. A last run with a working output pins the success case.
TEST(HelpAndVersion, IntoAClosedOrFullOutputEndWithOneAndTheReason) {
  struct Target {
    bool closed_pipe;
    std::string reason;
  };
  for (const std::string option : {"--help", "-h", "--version", "-V"}) {
    for (const Target& t : {Target{true, "Broken pipe"}, Target{false, "No space left on device"}}) {
      RunOptions options;
      options.close_stdout_early = t.closed_pipe;
      if (!t.closed_pipe) options.stdout_file = "/dev/full";
      const ProcessResult r = run_korvaprobe({option}, options);
      // By default SIGPIPE kills a process that writes to a pipe without a reader.
      EXPECT_EQ(r.signal, 0) << option << " " << t.reason;
      EXPECT_EQ(r.exit_code, 1) << option << " " << t.reason;
      EXPECT_EQ(r.err, "Could not write to standard output (" + t.reason + ")\n") << option;
    }
  }
  const ProcessResult version = run_korvaprobe({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "korvaprobe 3.6.1\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace korva::testing
