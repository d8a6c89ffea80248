// The watchdog on the momo source's real metrics channel, in a process of its own (it ends the process).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/process_support.h"

namespace {

using korva::testing::ChildProcess;

const std::string kZombieProbe = std::string(KORVA_BUILD_DIR) + "/tests/momo_source/zombie_probe";
const std::string kZombieError =
    "ERROR korvaprobe Hanging sensor threads limit reached; exiting probe process";
const std::string kTimeout = "ERROR momo_source::operation Operation exceeded 1 seconds";
// Twenty time-outs of a second each take a few seconds natively, but far longer under an emulator on a busy
// machine: the wait only catches a child that never ends.
constexpr std::chrono::seconds kPatience{90};

TEST(ZombieLimit, NineteenHangingInstancesKeepTheProcessRunning) {
  ChildProcess child({kZombieProbe, "19"});
  EXPECT_TRUE(child.wait_for_line("alive 19", kPatience));
  EXPECT_EQ(child.wait_exit(kPatience), 0);
  EXPECT_EQ(child.count(kZombieError), 0);
  EXPECT_EQ(child.count(kTimeout), 19);
}

TEST(ZombieLimit, TwentyHangingInstancesEndTheProcessWithCode5) {
  ChildProcess child({kZombieProbe, "20"});
  EXPECT_EQ(child.wait_exit(kPatience), 5);
  EXPECT_EQ(child.count(kZombieError), 1);
  EXPECT_EQ(child.count(kTimeout), 20);
  EXPECT_EQ(child.count("alive 20"), 0);
}

}  // namespace
