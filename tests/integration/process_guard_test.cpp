/*
 * Checks how termination signals and the zombie limit act on a process, by running two probe
 * programs as children and reading their output. Children are needed because real signals and
 * exits would otherwise end the test runner. A test that sends something first waits for "ready".
 * Totals are checked after wait_exit(), which reads the remaining output, since count() sees only
 * lines already read.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "process_support.h"

namespace {

using korva::testing::ChildProcess;

const std::string kSignalProbe = std::string(KORVA_BUILD_DIR) + "/tests/integration/signal_probe";
const std::string kWatchdogProbe = std::string(KORVA_BUILD_DIR) + "/tests/integration/watchdog_probe";
const std::string kSignalLine =
    "INFO korvaprobe Received termination signal, shutting down korvaprobe v3.6.1";
const std::string kZombieTrace = "TRACE korvaprobe Escaping \U0001F9DF invasion by shutting down universe";
const std::string kZombieError =
    "ERROR korvaprobe Hanging sensor threads limit reached; exiting probe process";

TEST(TerminationSignal, EachSignalLogsAndCancelsTheToken) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ChildProcess child({kSignalProbe});
    // A signal that arrives before a handler is installed takes the default action and kills the
    // process.
    ASSERT_TRUE(child.wait_for_line("ready"));
    ::kill(child.pid(), signal);
    EXPECT_TRUE(child.wait_for_line("token cancelled"));
    child.write_line("exit");
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.count(kSignalLine), 1);
  }
}

TEST(TerminationSignal, EverySignalLogsAgainAndCancelsAgain) {
  ChildProcess child({kSignalProbe});
  ASSERT_TRUE(child.wait_for_line("ready"));
  for (int i = 0; i < 3; ++i) {
    ::kill(child.pid(), SIGINT);
    // Pending signals of the same number merge into one, so each must be logged before the next is
    // sent, or three kills could yield fewer lines.
    ASSERT_TRUE(child.wait_for_line(kSignalLine));
  }
  child.write_line("exit");
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.count(kSignalLine), 3);
  EXPECT_EQ(child.count("token cancelled"), 1);
}

TEST(TerminationSignal, SecondInstallationIsRefused) {
  ChildProcess child({kSignalProbe});
  EXPECT_TRUE(child.wait_for_line("second install: Ctrl-C error: Ctrl-C signal handler already registered"));
}

TEST(Watchdog, NineteenZombiesKeepTheProcessTwentyEndItWithCode5AndTheLinesWrittenOut) {
  ChildProcess child({kWatchdogProbe, "0"});
  ASSERT_TRUE(child.wait_for_line("ready"));
  child.write_line("19");
  // This answer proves that the process outlives 19. After 20 it must exit before it can answer,
  // hence the zero count of "alive 20" below.
  ASSERT_TRUE(child.wait_for_line("alive 19"));
  child.write_line("20");
  EXPECT_EQ(child.wait_exit(), 5);
  EXPECT_EQ(child.count(kZombieTrace), 1);
  EXPECT_EQ(child.count(kZombieError), 1);
  EXPECT_EQ(child.count("alive 20"), 0);
}

TEST(Watchdog, LimitReachedBeforeTheStartEndsTheProcessAtOnce) {
  // Starts with 25, already above the limit, so the child has to end without any input.
  ChildProcess child({kWatchdogProbe, "25"});
  EXPECT_EQ(child.wait_exit(), 5);
  EXPECT_EQ(child.count(kZombieError), 1);
}

TEST(Watchdog, ClosedChannelEndsTheWatchdogQuietly) {
  ChildProcess child({kWatchdogProbe, "3"});
  ASSERT_TRUE(child.wait_for_line("ready"));
  child.write_line("close");
  EXPECT_TRUE(child.wait_for_line("watchdog ended"));
  EXPECT_EQ(child.wait_exit(), 0);
  // Three is below the limit, so these zero counts show that a closed channel is not mistaken for
  // a reached limit.
  EXPECT_EQ(child.count(kZombieError), 0);
  EXPECT_EQ(child.count(kZombieTrace), 0);
}

}  // namespace
